// What the optimizer, the DNS switch and the metered switch ask of the
// system, behind one interface with two backends:
// - Windows: the system's own tools (netsh, ping, PowerShell, reg.exe) with
//   their exact command lines and scripts, run hidden through a
//   ProcessRunner; tests answer them with recorded outputs;
// - Linux: /proc/sys, sysfs, ethtool, an ICMP socket, systemd-resolved and
//   NetworkManager, and the privileged helper for every change.
// Probes never fail: each falls back to its fixed default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/core/network/connection_lookups.h"
#include "desktop/core/network/network_ops.h"
#include "desktop/core/network/resolver_addresses.h"
#include "desktop/core/runners/elevated_runner.h"
#include "platform/adapter_link.h"
#include "platform/net_info.h"
#include "platform/process_runner.h"
#include "platform/registry.h"

namespace brolt {

// The active adapter's DNS servers.
struct DnsServerInfo {
  std::string adapter_name;  // "Ethernet" when no adapter was found
  std::vector<std::string> current_dns;
  bool is_dhcp = true;
};

inline constexpr const char* kTcpipInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

class NetworkTools {
 public:
  virtual ~NetworkTools() = default;

  virtual ActiveAdapter active_adapter() = 0;
  virtual std::optional<ConnectionProfileInfo> connection_profile() = 0;
  virtual AdapterLink adapter_link() = 0;
  virtual DnsServerInfo system_dns() = 0;

  virtual std::uint32_t current_mtu(const std::optional<std::string>& alias) = 0;
  virtual std::uint32_t optimal_mtu() = 0;
  virtual std::string tcp_autotuning_level() = 0;
  virtual std::string congestion_provider() = 0;
  virtual bool rss_enabled() = 0;
  virtual bool ecn_enabled() = 0;
  virtual std::optional<bool> eee_enabled(const std::optional<std::string>& alias) = 0;
  virtual bool delivery_optimization_p2p() = 0;

  // Changes made elevated, one prompt for the batch; answers what became of
  // each op, in order. With `keep_going` (the presets and the revert) a
  // failing change does not stop the rest, and only a batch where every
  // change failed is an error. Windows runs the batch as one script whose
  // commands cannot be told apart: all of them count as done.
  virtual Result<std::vector<OpOutcome>> apply_elevated(std::span<const NetOp> ops, bool keep_going) = 0;

  // Whether apply_elevated could make changes at all right now (its tools
  // and the consent prompt are there), asked before a run measures or
  // writes anything; the error is the one the run would give.
  virtual Status changes_possible() = 0;

  // The DNS switch: a plain run first, the consent prompt only when it fails.
  // Errors: "Failed to request UAC elevation: …", "DNS configuration failed: …".
  virtual Status set_dns_servers(const std::string& alias, const std::vector<std::string>& servers) = 0;
};

// The servers of a Tcpip interface key: `NameServer` (static) before
// `DhcpNameServer`, each split at commas and spaces. Nothing found leaves the
// list empty and is_dhcp true.
void read_tcpip_name_servers(Registry& registry, const std::optional<std::string>& adapter_guid, DnsServerInfo& info);

struct WindowsToolsEnv {
  ProcessRunner& runner;
  Registry& registry;
  std::function<ActiveAdapter()> adapter;  // GetAdaptersAddresses and GetBestInterface
  std::function<AdapterLink()> link;       // GetBestRoute2 and GetIfEntry2
  bool elevated = false;
  ResolverAddresses resolvers = resolver_addresses();
};
std::unique_ptr<NetworkTools> make_windows_network_tools(WindowsToolsEnv env);

struct LinuxToolsEnv {
  ProcessRunner& runner;
  Registry& registry;
  NetInfo& net;
  std::function<AdapterLink()> link;  // query_adapter_link unless given
  // The lookups of connection_lookups.h unless given.
  std::function<ActiveAdapter()> adapter;
  std::function<std::optional<ConnectionProfileInfo>()> profile;
  LinuxNetPaths paths;
  fs::path proc_root = "/proc";
  fs::path resolv_conf = "/etc/resolv.conf";
  HelperLaunch launch;
  bool elevated = false;
  std::string mtu_probe_target = mtu_probe_address();
};
std::unique_ptr<NetworkTools> make_linux_network_tools(LinuxToolsEnv env);

// This machine's: the system's runner and interfaces, the helper beside the
// program, and `registry` (the shared store).
std::unique_ptr<NetworkTools> make_system_network_tools(Registry& registry);

}  // namespace brolt
