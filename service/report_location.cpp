#include "service/report_location.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include <nlohmann/json.hpp>

#include "common/config_file.h"
#include "common/json_util.h"
#include "common/text.h"

namespace brolt {
namespace {

using json = nlohmann::json;

// Placeholders the desktop stores before it knows the real values.
bool is_placeholder(const std::string& s) {
  return s.empty() || s == "Unknown" || s == "Detected City" || s == "Auto-detected ISP";
}

std::optional<std::string> string_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> trimmed_or_none(std::string_view s) {
  std::string_view t = trim_ascii(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> country_from_names(const std::optional<std::string>& isp,
                                              const std::optional<std::string>& city) {
  static constexpr std::array<std::string_view, 6> kTurkey = {"turkcell",    "superonline", "türk telekom",
                                                              "turktelekom", "turknet",     "istanbul"};
  static constexpr std::array<std::string_view, 5> kEgypt = {"telecom egypt", "te data", "orange egypt", "etisalat",
                                                             "cairo"};
  std::string text = lower_unicode(isp.value_or("") + " " + city.value_or(""));
  for (auto w : kTurkey)
    if (text.find(w) != std::string::npos) return "TR";
  for (auto w : kEgypt)
    if (text.find(w) != std::string::npos) return "EG";
  return std::nullopt;
}

ReportLocation report_location_from(std::string_view text) {
  ReportLocation loc;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return loc;
  const json& doc = *parsed;
  if (auto v = string_member(doc, "isp"); v && !is_placeholder(*v)) loc.isp = v;
  if (auto v = string_member(doc, "city"); v && !is_placeholder(*v)) loc.city = v;
  if (auto v = string_member(doc, "district"); v && !v->empty()) loc.district = v;
  if (auto v = string_member(doc, "trust_token")) loc.trust_token = trimmed_or_none(*v);
  // country_code is only a stand-in for a missing country, not for a bad one.
  auto it = doc.find("country");
  if (it == doc.end()) it = doc.find("country_code");
  if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    loc.country = it->get<std::string>();
  else
    loc.country = country_from_names(loc.isp, loc.city);
  return loc;
}

ReportLocation read_report_location() {
  ConfigFileRead got = read_config_file();
  if (got.state != ConfigFileRead::State::Text || !valid_utf8(got.text)) return {};
  return report_location_from(got.text);
}

}  // namespace brolt
