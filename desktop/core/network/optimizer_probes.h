// The optimizer's read-only probes, each reducing one system answer to one
// plain value with a fixed default. The Windows tools' texts are read by the
// pure parsers here (the tools run hidden, see network_tools.h); Linux reads
// its own sources (/proc/sys, sysfs, ethtool, an ICMP socket) in
// platform/network_readings.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/network/resolver_addresses.h"
#include "platform/registry.h"

namespace brolt {

// `netsh int tcp show global`: the auto-tuning level ("normal" when no line
// has a value; an empty value still decides), RSS and ECN ("enabled" only).
std::string parse_autotuning_level(std::string_view netsh_global);
bool parse_rss_enabled(std::string_view netsh_global);
bool parse_ecn_enabled(std::string_view netsh_global);
// `netsh int tcp show supplemental`: the first non-empty provider, else "default".
std::string parse_congestion_provider(std::string_view netsh_supplemental);
// `netsh int ipv4 show subinterfaces`: the MTU of the first row that holds the
// alias as its interface name; 1500 when none does.
std::uint32_t parse_subinterface_mtu(std::string_view output, std::string_view alias);
// The first ping's answer says the packet needs fragmenting.
bool ping_needs_fragmenting(std::string_view output);
// The second (1464-byte) ping got its reply.
bool ping_got_reply(std::string_view output);
// The EEE property's display value: "disabled" false, "enabled" true, else none.
std::optional<bool> parse_eee_display_value(std::string_view output);

// The Delivery Optimization policy: peering on (2 or 3) or unset counts as on.
inline constexpr const char* kDeliveryOptimizationKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization";
bool read_delivery_optimization_p2p(Registry& registry);

// "Automatic (Router / ISP DHCP)", "Google (8.8.8.8)", "Custom (a, b)" ...
std::string dns_provider_name(const std::vector<std::string>& servers, bool is_dhcp,
                              const ResolverAddresses& resolvers = resolver_addresses());

}  // namespace brolt
