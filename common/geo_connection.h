// The backend geolocation function's answer, read by both programs, and the
// judgement whether it shows a VPN, proxy or hosting network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brolt {

struct GeoConnectionInfo {
  std::optional<std::string> ip;
  std::optional<std::string> isp;
  std::optional<std::string> org;
  std::optional<std::string> city;
  std::optional<std::string> region;
  std::optional<std::string> country;
  std::optional<std::string> countryCode;
  bool mobile = false;
  bool proxy = false;
  bool hosting = false;
  std::optional<std::string> as;
};

// A VPN, proxy or hosting network: either flag, or a provider word in the
// lower-cased isp, org or as text.
bool is_vpn_provider(const GeoConnectionInfo& geo);

// GET <backend>/functions/v1/geo within 4 s, read with the record's reader;
// nothing on any failure, and nothing logged.
std::optional<GeoConnectionInfo> lookup_geo_connection();

}  // namespace brolt
