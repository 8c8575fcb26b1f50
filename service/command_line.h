// The service program's command line: the first argument names a verb; no
// argument runs the system service; --help or -h prints the usage line;
// anything else is refused with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brolt {

enum class Verb {
  Ping,
  Daemon,
  Install,
  Uninstall,
  Decision,
  Speedtest,
  SyncPolicy,
  OutageCheck,
  PruneRetention,
  TestRetraction,
  ForceIdleCheck
};

// Every form of every verb, compared byte for byte.
const std::vector<std::pair<std::string_view, Verb>>& verb_forms();

// The verb a first argument names: exact match only; fewer than 4 or more
// than 26 bytes is never a verb.
std::optional<Verb> find_verb(std::string_view first_argument);

// The line an argument that is no verb gets (on standard error), and --help
// or -h (on standard output): every verb by its forms without dashes, and
// where they are described.
std::string usage_line();

// Exit status of a first argument that is no verb (as getopt's tools do).
inline constexpr int kUsageStatus = 2;

// `args` without the program name. Returns the process's exit status.
int run_command_line(const std::vector<std::string>& args);

}  // namespace brolt
