// The signed-in user's id and the device trust token, kept per user in
// auth.json (owner-only; the token sealed by the platform's protector).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/secret_protector.h"

namespace brolt {

// The document as an object; anything unreadable or not an object is {}.
nlohmann::json read_auth_file();

// Replaces auth.json atomically, owner-only, in an owner-only folder.
// "Failed to save user auth: ..." / "Failed to write user auth: ...".
Status write_auth_file(const nlohmann::json& object);

// The token an auth document holds, trimmed; none when absent, blank or not
// readable by this user. A clear-text token (an older file) is read as is.
std::optional<std::string> token_in_auth(const nlohmann::json& auth, SecretProtector& protector);

// A blank or missing id signs out: the id and the token are both removed.
Status set_user_id(const std::optional<std::string>& user_id, SecretProtector& protector);
// A blank or missing token removes only the token.
Status save_trust_token(const std::optional<std::string>& token, SecretProtector& protector);
// The token from auth.json, else one left in config.json by an older version,
// which is then moved into auth.json.
std::optional<std::string> load_trust_token(SecretProtector& protector);

// Removes the earlier sign-in members from config.json; failures are ignored.
void strip_legacy_auth_from_config();

}  // namespace brolt
