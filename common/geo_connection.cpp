/*
 * Fetches the geolocation answer and, separately, judges one by its flags and network names; the
 * two functions share no state.
 */
#include "common/geo_connection.h"
#include "common/text.h"

#include <algorithm>
#include <cctype>

#include "common/backend_client.h"
#include "common/received_records.h"
#include "common/vpn_names.h"

namespace brolt {

bool is_vpn_provider(const GeoConnectionInfo& geo) {
  if (geo.proxy || geo.hosting) return true;
  for (const auto* field : {&geo.isp, &geo.org, &geo.as}) {
    // A missing field is searched as empty text, and the first match ends the loop.
    if (mentions_vpn_provider(ascii_lower(field->value_or("")))) return true;
  }
  return false;
}

std::optional<GeoConnectionInfo> lookup_geo_connection() {
  auto res = backend_send(BackendCall::Geolocation);
  // Checked before parsing, so the body of an error reply is never read as a location.
  if (!res || !res->ok()) return std::nullopt;
  auto geo = read_geo_connection_info_text(res->body);
  if (!geo) return std::nullopt;
  return *geo;
}

}  // namespace brolt
