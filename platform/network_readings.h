// What the optimizer reads of this system's network settings, each reduced to
// one plain value with a fixed default. The Windows tools' answers are parsed
// in desktop/core/network/optimizer_probes.h; how the settings are changed is
// platform/network_changes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/network_changes.h"

namespace brolt {

inline constexpr std::uint32_t kDefaultMtu = 1500;
inline constexpr std::uint32_t kPppoeMtu = 1492;

// `ethtool --show-eee <if>`: "EEE status: enabled - active" true,
// "disabled" false, "not supported" or anything else none.
std::optional<bool> parse_ethtool_eee(std::string_view output);
// A sysfs CPU mask ("00", "0000,00000003") selects some CPU.
bool cpu_mask_is_set(std::string_view mask);

// Linux readers under `paths` (the kernel's files in production).
std::string linux_autotuning_level(const LinuxNetPaths& paths);     // tcp_moderate_rcvbuf 0 → "disabled"
std::string linux_congestion_provider(const LinuxNetPaths& paths);  // "reno" reads as "newreno"
bool linux_ecn_enabled(const LinuxNetPaths& paths);                 // tcp_ecn exactly 1
std::uint32_t linux_adapter_mtu(const LinuxNetPaths& paths, const std::optional<std::string>& adapter);
// Several receive queues, or packet steering on one.
bool linux_rss_enabled(const LinuxNetPaths& paths, const std::optional<std::string>& adapter);

// One echo with the don't-fragment flag: did it come back, or did the path
// say it needs fragmenting.
struct EchoOutcome {
  bool reply = false;
  bool frag_needed = false;
};
// `payload` data bytes to an IPv4 address, waiting up to `wait_ms`.
EchoOutcome icmp_echo_dont_fragment(const std::string& ipv4, std::size_t payload, int wait_ms);
// 1472 bytes first; only when the path says they need fragmenting, 1464.
std::uint32_t linux_probe_optimal_mtu(const std::string& target);

}  // namespace brolt
