// Where the user is and who the provider is, as kept in config.json, and the
// labels the desktop's own speed-test submission carries.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/config_file.h"
#include "common/speed_submission.h"
#include "platform/secret_protector.h"

namespace brolt {

struct LocationChange {
  std::optional<std::string> district;
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> country;
};

// Applies the saving rules to a settings object: placeholders remove a
// member, the two default district codes leave it as it was, an empty
// country changes nothing.
void apply_location_change(nlohmann::json& object, const LocationChange& change);

// The labels of the desktop's speed-test submission.
using DesktopSubmissionContext = SubmissionContext;

// From the sign-in document and the settings as read; the sign-in file's id
// and token win.
DesktopSubmissionContext submission_context_from(const nlohmann::json& auth, const ConfigSettings& config,
                                                 SecretProtector& protector);

// The same from this user's auth.json and config.json. Never fails.
DesktopSubmissionContext read_desktop_submission_context(SecretProtector& protector);

}  // namespace brolt
