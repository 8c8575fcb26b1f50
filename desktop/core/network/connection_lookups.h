// Which connection carries the internet traffic: the connection profile
// (name, cost, adapter, Wi-Fi) and the active adapter (up, with a gateway,
// preferably the one the probe address is routed through).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "platform/net_info.h"
#include "platform/process_runner.h"

namespace brolt {

struct ConnectionProfileInfo {
  std::string cost_type;                  // "unrestricted", "fixed", "variable", "unknown" or ""
  std::optional<std::string> adapter_id;  // "{UPPER-CASE-ID}"
  std::optional<std::string> profile_name;
  bool is_metered = false;
  bool is_wlan = false;
};

struct ActiveAdapter {
  std::optional<std::string> friendly_name;
  std::optional<std::string> adapter_guid;
};

// The one-line WinRT script whose output is "Name;;;Cost;;;AdapterId;;;IsWlan".
extern const char* const kConnectionProfileScript;

// That output, or absent when it is empty or has fewer than four fields.
std::optional<ConnectionProfileInfo> parse_connection_profile(std::string_view output);

// `nmcli -t -f GENERAL.TYPE,GENERAL.CONNECTION,GENERAL.CON-UUID,GENERAL.METERED
// device show <if>` output: METERED yes → "fixed", no → "unrestricted",
// otherwise "unknown"; absent without a connection.
std::optional<ConnectionProfileInfo> parse_nmcli_device(std::string_view output);

// Windows: the PowerShell script; absent on any failure.
std::optional<ConnectionProfileInfo> query_connection_profile_windows(ProcessRunner& runner);

struct AdapterEntry {
  std::optional<std::string> friendly_name;
  std::optional<std::string> adapter_guid;
  bool up = false;
  bool has_gateway = false;
  uint32_t ipv4_index = 0;
};

// Up with a gateway; the one on `best_index` wins, else the first.
ActiveAdapter choose_active_adapter(const std::vector<AdapterEntry>& adapters, std::optional<uint32_t> best_index);

// Linux: /sys/class/net and the routing tables under `proc_root`/net.
std::vector<AdapterEntry> linux_adapters(const fs::path& sys_class_net = "/sys/class/net",
                                         const fs::path& proc_root = "/proc");
// The adapter the route probe address (platform/adapter_link.h) is routed through.
ActiveAdapter find_active_adapter(NetInfo& net = system_net_info());

// Linux: NetworkManager's view of the active adapter; absent without it.
std::optional<ConnectionProfileInfo> query_connection_profile(ProcessRunner& runner = system_process_runner(),
                                                              NetInfo& net = system_net_info());

}  // namespace brolt
