// Which interface carries the internet traffic, its byte counters, its
// medium and whether it looks like a VPN. Nothing is cached: every call asks
// the system again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/adapter_link.h"
#include "platform/net_info.h"
#include "service/idle_monitor.h"

namespace brolt {

// Adapter name words of VPN clients, tested in this order on lower-cased text.
inline constexpr std::array<std::string_view, 27> kVpnAdapterWords = {
    "wintun",          "wireguard",  "wiresock",   "tap-windows", "tap0901",       "cloudflarewarp",
    "cloudflare warp", "warp",       "nordlynx",   "openvpn",     "tailscale",     "zerotier",
    "mullvad",         "expressvpn", "surfshark",  "proton",      "ipvanish",      "cyberghost",
    "radmin",          "cisco",      "anyconnect", "fortinet",    "globalprotect", "purevpn",
    "windscribe",      "sophos",     "vpn",
};

std::optional<uint32_t> best_route_interface_index(NetInfo& net);

struct InterfaceOctets {
  uint32_t index = 0;
  uint64_t in = 0;
  uint64_t out = 0;
};
// The internet interface's counters; none without a route, or when the
// route goes over the loopback interface.
std::optional<InterfaceOctets> read_interface_octets(NetInfo& net);

// The loop's counters between reads. The interface is remembered too: when
// the internet interface changes, the new one's counters only become the new
// baseline.
struct InterfaceCounterBaseline {
  bool has_baseline = false;
  uint32_t index = 0;
  uint64_t in = 0;
  uint64_t out = 0;
};

// Per-direction growth since `baseline` (0 for a counter that went back),
// or nothing when there is no baseline or the interface changed.
uint64_t interface_delta(const InterfaceCounterBaseline& baseline, const InterfaceOctets& now);

// The loop's 2-second step. In polling mode (no capture running) the growth
// feeds the idle monitor as "Network". Returns the bytes fed.
uint64_t poll_interface_counters(InterfaceCounterBaseline& baseline, bool trace_running, SharedIdleMonitor& idle,
                                 NetInfo& net);
// The first baseline at start: read and store, feed nothing.
void take_interface_baseline(InterfaceCounterBaseline& baseline, NetInfo& net);

// Pure verdict on one row.
bool is_vpn_adapter(const IfRow& row);

// True when the internet interface is, or may be, a VPN adapter (also when it
// cannot be found).
bool detect_vpn_adapter(NetInfo& net);

}  // namespace brolt
