// Control of the shield add-on, a separate program that answers a loopback
// HTTP API: its status, start, stop, restart, profile switch, watchdog, the
// copy of its files into the per-user folder, and that folder's display.
// Every action ends by reading the status again. Nothing is kept between
// calls: each asks the add-on afresh.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/network/shield_host.h"
#include "platform/logon_task.h"

namespace brolt {

inline constexpr const char* kShieldNotInstalled = "Brolt Shield addon is not installed. Please install it first.";
inline constexpr const char* kShieldTaskName = "BroltDpiShield";
inline constexpr const char* kShieldDirectoryFailed = "Failed to create shield directory: ";

using std::chrono::milliseconds;

// Each call's total time limit.
struct ShieldTimeouts {
  milliseconds status{2000};
  milliseconds start{2000};
  milliseconds switch_profile{1500};
  milliseconds stop{500};
  milliseconds restart{1500};
  milliseconds watchdog{800};
  milliseconds autostart{800};
  milliseconds autotune{2000};
};

// The add-on's files: its program, the bypass tool it drives, and the tool's
// other files.
struct ShieldFiles {
  std::string program;
  std::string tool;
  std::vector<std::string> tool_files;
};
ShieldFiles linux_shield_files();  // brolt-shield, goodbyedpi

struct ShieldEnv {
  std::string api_base;           // "http://127.0.0.1:52142"
  Result<fs::path> addon_folder;  // per-user; the error is the environment text
  fs::path source_folder;         // where the files come with the installed program
  ShieldFiles files;
  Clock& clock;  // every fixed wait
  ShieldHost& host;
  LogonTasks& tasks;
  // Whether `program` may be started with more rights: nobody but root can change it.
  std::function<bool(const fs::path& program)> may_elevate;
  // The reachability probe, for the autotune.
  std::function<std::vector<ProbeResult>()> probe;
  ShieldTimeouts timeouts{};
};

// The desktop's: settings, real clock, system host and logon tasks.
ShieldEnv desktop_shield_env();

// running false, watchdog on, no heals, every other field null.
ShieldStatus unreachable_shield_status(bool installed);
// The status from a GET /status body; a body that is not JSON gives the
// unreachable status. Keys of another type count as missing; numbers must be
// non-negative integers; the heal count keeps its low 32 bits.
ShieldStatus shield_status_from_body(std::string_view body, bool installed);

// The add-on's command line: --daemon, then --profile and the id (an empty id
// leaves --profile last).
std::vector<std::string> shield_command_args(const std::optional<std::string>& profile);

// {"profile":"<id>"} or {"profile":null}.
std::string shield_profile_body(const std::optional<std::string>& profile);

// One request to the add-on's API, with a JSON body when `body` is not empty.
Result<HttpResponse> shield_api_call(const ShieldEnv& env, const char* method, std::string_view path, std::string body,
                                     milliseconds timeout);

// The add-on's program in the per-user folder, else in the source folder.
std::optional<fs::path> find_shield_executable(const ShieldEnv& env);

Result<ShieldStatus> fetch_shield_status(ShieldEnv& env);
Result<ShieldStatus> launch_shield_addon(ShieldEnv& env, const std::optional<std::string>& profile);
Result<ShieldStatus> shutdown_shield_addon(ShieldEnv& env);
Result<ShieldStatus> relaunch_shield_addon(ShieldEnv& env);
Result<ShieldStatus> apply_shield_profile(ShieldEnv& env, const std::string& profile);
Result<ShieldStatus> toggle_shield_watchdog(ShieldEnv& env, bool enabled);
Result<ShieldStatus> install_shield_files(ShieldEnv& env);
Status open_shield_addon_folder(ShieldEnv& env);
bool query_shield_autostart_task(ShieldEnv& env);

}  // namespace brolt
