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

constexpr std::array<std::string_view, 5> kSavePlaceholders = {"", "\xE2\x80\x94", "Unknown", "Detected City",
                                                               "Auto-detected ISP"};
constexpr std::array<std::string_view, 4> kReadPlaceholders = {"", "Unknown", "Detected City", "Auto-detected ISP"};

template <size_t N>
bool one_of(const std::string& v, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

std::optional<std::string> string_member(const json& doc, const char* name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void apply_location_change(json& object, const LocationChange& change) {
  if (change.district) {
    const std::string& d = *change.district;
    if (d.empty())
      object.erase("district");
    else if (d != "EG-0101" && d != "EG011101")
      object["district"] = d;
  }
  for (auto [name, value] : {std::pair{"isp", &change.isp}, std::pair{"city", &change.city}}) {
    if (!*value) continue;
    if (one_of(**value, kSavePlaceholders))
      object.erase(name);
    else
      object[name] = **value;
  }
  if (change.country && !change.country->empty()) object["country"] = *change.country;
}

DesktopSubmissionContext submission_context_from(const json& auth, const std::optional<json>& config,
                                                 SecretProtector& protector) {
  DesktopSubmissionContext ctx;
  if (config) {
    if (auto v = string_member(*config, "isp"); v && !one_of(*v, kReadPlaceholders)) ctx.isp = v;
    if (auto v = string_member(*config, "city"); v && !one_of(*v, kReadPlaceholders)) ctx.city = v;
    if (auto v = string_member(*config, "district"); v && !v->empty()) ctx.district = v;
    ctx.user_id = string_member(*config, "user_id");
    if (config->is_object()) {
      auto it = config->find("telemetry_opt_in");
      if (it != config->end() && it->is_boolean()) ctx.telemetry_opt_in = it->get<bool>();
    }
    if (auto v = string_member(*config, "trust_token")) {
      std::string t = trim_white_space(*v);
      if (!t.empty()) ctx.trust_token = t;
    }
  }
  if (auto v = string_member(auth, "user_id")) ctx.user_id = v;
  if (auto t = token_in_auth(auth, protector)) ctx.trust_token = t;
  return ctx;
}

DesktopSubmissionContext read_desktop_submission_context(SecretProtector& protector) {
  // An unreadable settings file reads as {}, which gives the same answer as
  // having none: no labels, consent true.
  return submission_context_from(read_auth_file(), load_config_json(), protector);
}

}  // namespace brolt
