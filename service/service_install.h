// The install and uninstall verbs: register the service with the system's
// service manager, and remove it together with what earlier versions left on
// the machine (legacy service, firewall rules, policy keys, the hosts-file
// block, a data-usage profile's cost).
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/metered_profile.h"
#include "platform/process_runner.h"
#include "platform/protected_path.h"
#include "platform/registry.h"
#include "platform/service_manager.h"

namespace brolt {

inline constexpr const char* kServiceDisplayName = "Brolt Background Network Service";
inline constexpr const char* kLegacyServiceName = "BroltTestService";
inline constexpr const char* kHostsBeginMarker = "# === BEGIN BROLT MANAGED AD BLOCKLIST ===";
inline constexpr const char* kHostsEndMarker = "# === END BROLT MANAGED AD BLOCKLIST ===";

// Where a verb writes: standard output and standard error in the program.
struct VerbOutput {
  std::ostream& out;
  std::ostream& err;
};

// The running program's full path (/proc/self/exe).
Result<fs::path> current_exe_path();

struct InstallEnv {
  ServiceManager& manager;
  Result<fs::path> exe;
  bool check_program_owner = true;  // tests of the flow run from temporary folders
};

// Returns the exit status: 101 when the program's path is unknown, a package
// installed the service's unit, the service manager cannot be reached or the
// program is not root-only; else 0.
int install_service(InstallEnv env, VerbOutput io);

struct UninstallEnv {
  ServiceManager& manager;
  ProcessRunner& runner;
  Registry& registry;          // traffic-priority policy keys
  MeteredProfiles& profiles;   // the data-usage profile's cost
  bool windows_tools = false;  // netsh and ipconfig in place of nft and resolvectl
};

// Every step runs whatever the earlier ones did; always 0.
int uninstall_service(UninstallEnv env, VerbOutput io);

// The hosts text without the managed block, lines joined by `eol` and ended
// by one; nullopt (leave the file alone) when the begin marker occurs nowhere.
std::optional<std::string> strip_managed_blocklist(std::string_view hosts, std::string_view eol);
std::optional<std::string> strip_managed_blocklist(std::string_view hosts);  // CRLF

// Rule names of `netsh advfirewall firewall show rule name=all` lines that
// hold "Brolt_Block_": from that text to the end of the line, trimmed.
std::vector<std::string> netsh_block_rule_names(std::string_view listing);

// Rules of `nft -a list ruleset` whose line holds "Brolt_Block_": the
// arguments of the nft command that deletes each one.
std::vector<std::vector<std::string>> nft_block_rule_deletions(std::string_view ruleset);

// The profile cost that uninstall restores, read from config.json's text.
struct MeteredRestore {
  std::string profile_guid;
  uint32_t original_cost = 0;
};
std::optional<MeteredRestore> read_metered_restore(std::string_view config_text);

}  // namespace brolt
