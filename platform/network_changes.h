// The network changes the optimizer, the DNS switch and the metered switch
// make, as typed values, and how this system makes one. The desktop checks
// every value before a change is made, and renders the list for the Windows
// tools and for the privileged helper (desktop/core/network/network_ops.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/paths.h"
#include "platform/process_runner.h"

namespace brolt {

namespace netop {

struct CongestionProvider {
  std::string name;  // bbr, cubic, dctcp, newreno or default
};
struct Autotuning {
  std::string level;  // disabled, highlyrestricted, restricted, normal or experimental
};
// The Windows setting is global; Linux spreads receive work per adapter.
struct ReceiveSideScaling {
  std::string adapter;
  bool enabled = true;
};
struct Ecn {
  bool enabled = true;
};
// Off covers both Energy-Efficient and Green Ethernet; on re-enables the
// Energy-Efficient property only.
struct EnergyEfficientEthernet {
  std::string adapter;
  bool enabled = false;
};
// The Delivery Optimization download-mode policy; none removes it.
struct DeliveryOptimization {
  std::optional<std::uint32_t> download_mode;
};
// No servers resets the adapter to the servers its DHCP gives.
struct DnsServers {
  std::string adapter;
  std::vector<std::string> servers;
};
struct AdapterMtu {
  std::string adapter;
  std::uint32_t mtu = 1500;
};
struct FlushDns {};
struct ResetWinsock {};
struct ResetIpStack {};
// The connection's cost: a Wi-Fi profile by name, any other connection by its
// adapter id ("{GUID}"; on Linux the NetworkManager connection's UUID).
struct ConnectionCost {
  bool wlan = false;
  std::string profile_name;
  std::string adapter_id;
  bool metered = false;
};

}  // namespace netop

using NetOp =
    std::variant<netop::CongestionProvider, netop::Autotuning, netop::ReceiveSideScaling, netop::Ecn,
                 netop::EnergyEfficientEthernet, netop::DeliveryOptimization, netop::DnsServers, netop::AdapterMtu,
                 netop::FlushDns, netop::ResetWinsock, netop::ResetIpStack, netop::ConnectionCost>;

struct LinuxNetPaths {
  fs::path proc_sys = "/proc/sys";
  fs::path sys_class_net = "/sys/class/net";
};

// The adapter's receive queues (queues/rx-*) in sysfs, in name order.
std::vector<fs::path> linux_receive_queues(const LinuxNetPaths& paths, const std::string& adapter);

// A Linux interface name: 1..15 bytes, none of '/', ':', white space or NUL,
// not "." or "..", and not starting with '-' (it would read as an option).
bool is_interface_name(std::string_view name);

// What became of one op: it took effect, there was nothing on this system to
// do it with, or it failed. The reason says why for the last two.
enum class OpState { Done, Skipped, Failed };
struct OpOutcome {
  OpState state = OpState::Done;
  std::string reason;
  bool operator==(const OpOutcome&) const = default;
};

// Makes checked changes to this system, one at a time, in the order given.
class NetworkChanger {
 public:
  virtual ~NetworkChanger() = default;
  virtual OpOutcome apply(const NetOp& op) = 0;
};

// Linux: sysctl files, sysfs receive queues, ip, ethtool, NetworkManager and
// systemd-resolved, the tools run through `runner`. `log` gets a line for
// each change that has no equivalent here.
std::unique_ptr<NetworkChanger> make_linux_network_changer(ProcessRunner& runner, LinuxNetPaths paths,
                                                           std::function<void(const std::string&)> log);

// The Linux congestion-control name for a provider name, and back
// ("newreno" is the kernel's "reno"; "default" is the kernel's cubic).
std::string linux_congestion_name(std::string_view provider);
std::string provider_from_linux_congestion(std::string_view linux_name);

}  // namespace brolt
