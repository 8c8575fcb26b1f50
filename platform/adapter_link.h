// Over which medium the computer reaches the internet and how fast its link
// to the first hop is: one lookup for both programs, on the interface that
// carries traffic to the route probe address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/net_info.h"

namespace brolt {

// The public address whose route names the internet interface (nothing is
// sent to it): $BROLT_ROUTE_PROBE_ADDRESS, else 1.1.1.1.
std::string route_probe_address();

inline constexpr const char* kMediumWifi = "wifi";
inline constexpr const char* kMediumEthernet = "ethernet";
inline constexpr const char* kMediumMobile = "mobile";

// IEEE 802.11 is "wifi"; mobile broadband and PPP (dial-up, PPPoE) are
// "mobile"; everything else "ethernet".
std::string_view medium_of_if_type(uint32_t if_type);

struct AdapterLink {
  std::optional<double> link_speed_mbps;  // decimal megabits; none when unknown or 0
  std::string medium = kMediumEthernet;
};

// The receive speed, else the transmit speed, in Mbit/s.
AdapterLink adapter_link_of(const IfRow& row);

// The internet interface's link; "ethernet" without a speed when there is no
// route or its interface cannot be read. Never fails.
AdapterLink query_adapter_link(NetInfo& net = system_net_info());
std::string read_connection_medium(NetInfo& net = system_net_info());

// A measured download limited by the Wi-Fi link: at least 70 % of a known
// link speed. Wired and mobile links never are.
bool is_wifi_bottleneck(const AdapterLink& link, double download_mbps);

}  // namespace brolt
