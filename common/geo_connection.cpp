#include "common/geo_connection.h"

#include <algorithm>
#include <cctype>

#include "common/backend_client.h"
#include "common/json_util.h"
#include "common/received_records.h"
#include "common/vpn_names.h"

namespace brolt {

std::optional<GeoConnectionInfo> parse_geo_connection_info(std::string_view body) {
  auto doc = parse_json_unique_keys(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  GeoConnectionInfo geo;
  bool ok = true;
  auto text = [&](const char* key, std::optional<std::string>& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return;
    if (it->is_string())
      out = it->get<std::string>();
    else
      ok = false;
  };
  auto flag = [&](const char* key, bool& out) {
    auto it = doc->find(key);
    if (it == doc->end()) return;
    if (it->is_boolean())
      out = it->get<bool>();
    else
      ok = false;
  };
  text("ip", geo.ip);
  text("isp", geo.isp);
  text("org", geo.org);
  text("city", geo.city);
  text("region", geo.region);
  text("country", geo.country);
  text("countryCode", geo.countryCode);
  flag("mobile", geo.mobile);
  flag("proxy", geo.proxy);
  flag("hosting", geo.hosting);
  text("as", geo.as);
  if (!ok) return std::nullopt;
  return geo;
}

bool is_vpn_provider(const GeoConnectionInfo& geo) {
  if (geo.proxy || geo.hosting) return true;
  for (const auto* field : {&geo.isp, &geo.org, &geo.as}) {
    std::string lower = field->value_or("");
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mentions_vpn_provider(lower)) return true;
  }
  return false;
}

std::optional<GeoConnectionInfo> lookup_geo_connection() {
  auto res = backend_send(BackendCall::Geolocation);
  if (!res || !res->ok()) return std::nullopt;
  auto geo = read_geo_connection_info_text(res->body);
  if (!geo) return std::nullopt;
  return *geo;
}

}  // namespace brolt
