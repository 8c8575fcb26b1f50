/*
 * Finds the interface that routes to the probe address, reads its row and turns that into a medium
 * and a link speed, which the Wi-Fi bottleneck test then weighs against a measured download.
 */
#include "platform/adapter_link.h"
#include "common/settings_table.h"

#include "common/paths.h"

namespace brolt {

std::string route_probe_address() { return setting_text(Setting::RouteProbeAddress); }

std::string_view medium_of_if_type(uint32_t if_type) {
  switch (if_type) {
    case kIfTypeWifi: return kMediumWifi;
    case kIfTypeWwanPp:
    case kIfTypeWwanPp2:
    case kIfTypePpp: return kMediumMobile;
    default: return kMediumEthernet;
  }
}

AdapterLink adapter_link_of(const IfRow& row) {
  AdapterLink link;
  link.medium = medium_of_if_type(row.type);
  // Zero counts as unknown: with both speeds 0 the field stays empty, while 866,700,000 bit/s
  // becomes 866.7.
  uint64_t bps = row.receive_link_speed_bps != 0 ? row.receive_link_speed_bps : row.transmit_link_speed_bps;
  if (bps != 0) link.link_speed_mbps = static_cast<double>(bps) / 1'000'000.0;
  return link;
}

AdapterLink query_adapter_link(NetInfo& net) {
  auto index = net.route_interface(route_probe_address());
  if (!index) return {};
  auto row = net.interface_row(*index);
  if (!row) return {};
  return adapter_link_of(*row);
}

std::string read_connection_medium(NetInfo& net) { return query_adapter_link(net).medium; }

bool is_wifi_bottleneck(const AdapterLink& link, double download_mbps) {
  // Written as !(x > 0) so that a NaN link speed is refused too; a 100 Mbit/s link gives a limit
  // of about 70 below.
  if (link.medium != kMediumWifi || !link.link_speed_mbps || !(*link.link_speed_mbps > 0)) return false;
  return download_mbps >= 0.7 * *link.link_speed_mbps;  // false for NaN
}

}  // namespace brolt
