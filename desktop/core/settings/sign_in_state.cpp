/*
 * Stores the signed-in user's id and the trust token in auth.json and gives the token back in
 * clear text. Both setters hand a change to update_auth, which under one mutex reads the document,
 * applies the change, seals a clear token, writes the file and then clears the old members from
 * config.json. Loading tries auth.json first and falls back to config.json. The auth mutex is not
 * recursive, so a change must not call a setter; the config edit lock is taken inside it, never
 * the other way round here.
 */
#include "desktop/core/settings/sign_in_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/files.h"
#include "common/json_util.h"
#include "common/paths.h"
#include "common/text.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt {
namespace {

using nlohmann::json;

// One writer of auth.json at a time in this process; the rename keeps other
// processes from ever seeing a half-written file.
std::mutex g_auth_mutex;

// Text that is not valid UTF-8 or begins with a byte order mark counts as no document, just like a
// missing file.
std::optional<json> parse_document(const fs::path& path) {
  auto text = read_shared_file(path);
  if (!text || !valid_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return parse_json(*text);
}

// With the replace handler, a string holding invalid UTF-8 is written with replacement characters;
// the default handler would throw.
std::string compact(const json& doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

// A clear-text token is sealed before the document is stored.
Status seal_clear_token(json& object, SecretProtector& protector) {
  auto it = object.find("trust_token");
  if (it == object.end() || !it->is_string()) return {};
  const std::string& value = it->get_ref<const std::string&>();
  // Sealing twice would break reading, since token_in_auth unseals only once.
  if (is_protected_text(value)) return {};
  auto sealed = protector.protect(value);
  if (!sealed) return fail("Failed to save user auth: " + sealed.error());
  *it = *sealed;
  return {};
}

// Each step returns on failure before the next, so a failed change or seal leaves auth.json as it
// was.
Status update_auth(SecretProtector& protector, const std::function<Status(json&)>& change) {
  std::lock_guard lock(g_auth_mutex);
  // A file that is there but cannot be read (refused, an I/O error) may hold
  // what a document written from empty would lose: it is kept.
  if (auto text = read_shared_file(user_auth_path()); !text && !text.error().missing())
    return fail("Failed to save user auth: " + text.error().message + "; it was left as it is.");
  json object = read_auth_file();
  if (auto st = change(object); !st) return st;
  // Runs after every change, so even one that sets only the user id seals a clear token left in an
  // older file.
  if (auto st = seal_clear_token(object, protector); !st) return st;
  if (auto st = write_auth_file(object); !st) return st;
  // Comes after the write on purpose: if the write fails, config.json still holds its token for
  // load_trust_token.
  strip_legacy_auth_from_config();
  return {};
}

}  // namespace

json read_auth_file() {
  auto doc = parse_document(user_auth_path());
  if (!doc || !doc->is_object()) return json::object();
  return *doc;
}

Status write_auth_file(const json& object) {
  fs::path path = user_auth_path();
  std::error_code ec;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
    // A new folder gets its rights from the umask, hence the narrowing to 0700. Errors here are
    // not returned; the write below fails if the folder is not there.
    fs::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  auto written = write_atomically(path, compact(object), AtomicWrite{.mode = 0600});
  if (written) return {};
  const char* what = written.error().step == AtomicWriteError::Step::Write ? "Failed to write user auth: "
                                                                           : "Failed to save user auth: ";
  return fail(what + std::string(std::strerror(written.error().code)));
}

std::optional<std::string> token_in_auth(const json& auth, SecretProtector& protector) {
  auto it = auth.find("trust_token");
  if (it == auth.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (is_protected_text(value)) {
    auto opened = protector.unprotect(value);
    // A token that cannot be unsealed is treated as none, so the caller sees a signed-out device
    // rather than an error.
    if (!opened) return std::nullopt;
    value = *opened;
  }
  // For example, " abc " gives "abc", while a value of blanks only gives no token.
  std::string token = trim_white_space(value);
  if (token.empty()) return std::nullopt;
  return token;
}

Status set_user_id(const std::optional<std::string>& user_id, SecretProtector& protector) {
  return update_auth(protector, [&](json& object) -> Status {
    std::string id = user_id ? trim_white_space(*user_id) : std::string();
    if (!id.empty()) {
      object["user_id"] = id;
    } else {
      // The token goes with the id, so the next user does not inherit it.
      object.erase("user_id");
      object.erase("trust_token");
    }
    return {};
  });
}

Status save_trust_token(const std::optional<std::string>& token, SecretProtector& protector) {
  return update_auth(protector, [&](json& object) -> Status {
    std::string t = token ? trim_white_space(*token) : std::string();
    if (t.empty()) {
      object.erase("trust_token");
      return {};
    }
    // Sealed here without asking is_protected_text, so a token that merely looks sealed is still
    // protected; seal_clear_token would pass it by.
    auto sealed = protector.protect(t);
    if (!sealed) return fail("Failed to save user auth: " + sealed.error());
    object["trust_token"] = *sealed;
    return {};
  });
}

std::optional<std::string> load_trust_token(SecretProtector& protector) {
  if (auto t = token_in_auth(read_auth_file(), protector)) return t;
  auto stored = read_desktop_config().text(ConfigKey::TrustToken);
  if (!stored) return std::nullopt;
  std::string token = trim_white_space(*stored);
  if (token.empty()) return std::nullopt;
  (void)save_trust_token(token, protector);
  // The token is returned even if the move failed. The copy in config.json is then still there
  // unless the write succeeded, so a later call can try again.
  return token;
}

void strip_legacy_auth_from_config() {
  // Through the one edit cycle, so it never races the settings commands.
  ConfigEdit edit;
  // False leaves config.json unwritten. Without the parsed test, a missing file would go on as an
  // empty object.
  edit.change = [](json& doc, bool parsed) {
    if (!parsed || !doc.is_object()) return false;
    // Each erase returns 0 or 1, and + runs both where || would stop at the first: with both
    // members present the sum is 2, with neither it is 0 and nothing is written.
    return doc.erase("user_id") + doc.erase("trust_token") > 0;
  };
  (void)edit_config_file(edit);
}

}  // namespace brolt
