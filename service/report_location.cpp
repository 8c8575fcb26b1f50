/*
 * Builds the location labels of an outage report from the settings. The overloads taking text or
 * nothing only obtain parsed settings and hand them to the ConfigSettings one, which copies the
 * labels and settles the country: a configured one first, else a guess from the ISP and city.
 */
#include "service/report_location.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/config_file.h"
#include "common/speed_submission.h"
#include "common/text.h"

namespace brolt {

std::optional<std::string> country_from_names(const std::optional<std::string>& isp,
                                              const std::optional<std::string>& city) {
  // Entries must stay lower case: the text they are sought in is lowercased first.
  static constexpr std::array<std::string_view, 6> kTurkey = {"turkcell",    "superonline", "türk telekom",
                                                              "turktelekom", "turknet",     "istanbul"};
  static constexpr std::array<std::string_view, 5> kEgypt = {"telecom egypt", "te data", "orange egypt", "etisalat",
                                                             "cairo"};
  std::string text = lower_unicode(isp.value_or("") + " " + city.value_or(""));
  // Turkish words go first, so ISP "Etisalat" with city "Istanbul" gives "TR".
  for (auto w : kTurkey)
    if (text.find(w) != std::string::npos) return "TR";
  for (auto w : kEgypt)
    if (text.find(w) != std::string::npos) return "EG";
  return std::nullopt;
}

ReportLocation report_location_from(const ConfigSettings& config) {
  ReportLocation loc;
  if (!config.usable()) return loc;
  // The same labels a submission carries.
  SubmissionContext labels = submission_context_from(config);
  loc.isp = labels.isp;
  loc.city = labels.city;
  loc.district = labels.district;
  loc.trust_token = labels.trust_token;
  // country_code is only a stand-in for a missing country, not for a bad one.
  const nlohmann::json* country = config.find(ConfigKey::Country);
  if (!country) country = config.find(ConfigKey::CountryCode);
  // The type test must precede get_ref, which throws on a non-string. An empty or numeric country
  // falls to the guess, even beside a country_code of "EG".
  if (country && country->is_string() && !country->get_ref<const std::string&>().empty())
    loc.country = country->get<std::string>();
  else
    loc.country = country_from_names(loc.isp, loc.city);
  return loc;
}

ReportLocation report_location_from(std::string_view config_text) {
  return report_location_from(config_settings_from_text(config_text));
}

ReportLocation read_report_location() { return report_location_from(read_config_settings()); }

}  // namespace brolt
