/*
 * Applies location edits to the settings object and gathers the labels for a speed-test
 * submission. An edit distinguishes an absent field, which changes nothing, from a present one,
 * whose text decides between storing and removing. The labels start from the settings and are then
 * overridden by the sign-in document.
 */
#include "desktop/core/settings/location_settings.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/settings/sign_in_state.h"

namespace brolt {
namespace {

using nlohmann::json;

// Compared exactly, including case. The empty text is among them, so clearing the isp or city
// removes the member.
constexpr std::array<std::string_view, 5> kSavePlaceholders = {"", "\xE2\x80\x94", "Unknown", "Detected City",
                                                               "Auto-detected ISP"};

template <size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// The type is checked first because get<std::string>() throws on a value that is not a string.
std::optional<std::string> string_member(const json& doc, const char* name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Needs a JSON object: erasing by key throws on other types. Erasing an absent member is harmless.
void apply_location_change(json& object, const LocationChange& change) {
  if (change.district) {
    const std::string& d = *change.district;
    if (d.empty())
      object.erase("district");
    else if (d != "EG-0101" && d != "EG011101")
      object["district"] = d;
  }
  // Each value points to an optional, so *value tests for a change and **value is its text. A city
  // of "Unknown" removes the member, "Cairo" is stored.
  for (auto [name, value] : {std::pair{"isp", &change.isp}, std::pair{"city", &change.city}}) {
    if (!*value) continue;
    if (one_of(**value, kSavePlaceholders))
      object.erase(name);
    else
      object[name] = **value;
  }
  if (change.country && !change.country->empty()) object["country"] = *change.country;
}

// A member missing from the sign-in document, or a user_id that is not a string, leaves the value
// from the settings in place.
DesktopSubmissionContext submission_context_from(const json& auth, const ConfigSettings& config,
                                                 SecretProtector& protector) {
  DesktopSubmissionContext ctx = brolt::submission_context_from(config);
  if (auto v = string_member(auth, "user_id")) ctx.user_id = v;
  if (auto t = token_in_auth(auth, protector)) ctx.trust_token = t;
  return ctx;
}

DesktopSubmissionContext read_desktop_submission_context(SecretProtector& protector) {
  return submission_context_from(read_auth_file(), read_desktop_config(), protector);
}

}  // namespace brolt
