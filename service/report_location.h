// The location fields that go with an outage report, read from the shared
// settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/config_file.h"

namespace brolt {

struct ReportLocation {
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> district;
  std::optional<std::string> country;
  std::optional<std::string> trust_token;  // a secret: never log it

  bool operator==(const ReportLocation&) const = default;
};

// From the settings as read; all none when the file cannot be used.
ReportLocation report_location_from(const ConfigSettings& config);
// From a file's text.
ReportLocation report_location_from(std::string_view config_text);
// From config.json. Never fails.
ReportLocation read_report_location();

// "TR" or "EG" from words in the ISP and city names, or none.
std::optional<std::string> country_from_names(const std::optional<std::string>& isp,
                                              const std::optional<std::string>& city);

}  // namespace brolt
