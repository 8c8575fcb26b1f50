// The changes the optimizer, the DNS switch and the metered switch make, as
// one typed list (the types: platform/network_changes.h). The list has two
// renderings: the PowerShell statements the Windows tools take, and the
// arguments of the privileged helper, which makes them with the Linux network
// changer (sysctl files, sysfs, `ip`, `ethtool`, systemd-resolved,
// NetworkManager) under platform/linux/.
//
// Every value is checked before either rendering sees it: names from
// whitelists, DNS servers as IP literals, the MTU within range, connection
// ids as GUIDs. Nothing is ever pasted into a shell; the Linux side passes
// argument lists, the Windows side quotes every name as a literal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/network_changes.h"
#include "platform/process_runner.h"

namespace brolt {

inline constexpr std::uint32_t kMinMtu = 576;
inline constexpr std::uint32_t kMaxMtu = 9216;

bool is_congestion_provider_name(std::string_view name);  // those netop::CongestionProvider lists
bool is_autotuning_level(std::string_view level);
// An IPv4 or IPv6 literal; IPv6 may carry a zone ("fe80::1%eth0").
bool is_ip_literal(std::string_view text);
// Interface names are checked by is_interface_name (platform/network_changes.h),
// which the platform's readers use as well.

// The checks every rendering relies on; the error names the bad value.
Status validate_op(const NetOp& op);
Status validate_ops(std::span<const NetOp> ops);

// --- Windows rendering ---

// The statements of one op, without their terminators.
std::vector<std::string> powershell_statements(const NetOp& op);
// A script: every statement ended by ";" and a line feed, after the line that
// makes PowerShell go on past a failing command when `keep_going`.
std::string powershell_script(std::span<const NetOp> ops, bool keep_going);

// --- Linux ---

// The privileged helper's arguments for the ops it runs (registry-only ops
// are left to the caller), and their strict reading back.
std::vector<std::string> helper_arguments(std::span<const NetOp> ops);
Result<std::vector<NetOp>> parse_helper_arguments(std::span<const std::string> args);
// Ops that live in the shared registry store, not in the system.
bool is_registry_op(const NetOp& op);

// The helper reports every op it tried on its standard output, one line
// each: "op <index> done", "op <index> skipped <reason>" or
// "op <index> failed <reason>", the index counting its ops from 0.
std::string op_outcome_line(std::size_t index, const OpOutcome& outcome);
// The outcomes of `count` ops from such a report. Other lines are passed
// over; an op without a line failed, since nothing says it took effect.
std::vector<OpOutcome> parse_op_outcomes(std::string_view report, std::size_t count);

struct OpExecution {
  ProcessRunner& runner;  // ip, ethtool, resolvectl, nmcli
  LinuxNetPaths paths;
  std::function<void(const std::string&)> log;                      // one line per op that fails or has no equivalent
  bool keep_going = true;                                           // a failing op does not stop the rest
  std::function<void(std::size_t index, const OpOutcome&)> report;  // every op tried, in order
};

// Applies the ops in order, each through the Linux network changer
// (platform/network_changes.h). With keep_going the result is an error only
// when every op failed; otherwise the first failure stops the run.
Status execute_linux_ops(std::span<const NetOp> ops, const OpExecution& exec);

}  // namespace brolt
