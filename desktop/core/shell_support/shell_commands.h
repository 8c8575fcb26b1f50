// Bodies of the commands the desktop shell provides: windows, gaming mode,
// autostart, version and time format, restart, test mode and the log tail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/core/commands/command_registry.h"
#include "desktop/core/shell_support/shell_windows.h"
#include "platform/autostart.h"
#include "platform/registry.h"

namespace brolt {

struct ShellCommandContext {
  ShellWindows& windows;
  AutostartStore& autostart;
  Registry& registry;
  // Releases the single-instance channel, starts the program again with the
  // same arguments and ends this process; never returns.
  std::function<void()> restart;
};

// "Access denied: command not permitted from window '<label>'" unless the
// label is exactly main or dashboard.
Status check_window(const std::string& label);

namespace shell_commands {

using Value = Result<nlohmann::ordered_json>;

Value open_dashboard(ShellCommandContext& c, const std::optional<std::string>& tab);
Value toggle_window_expanded(ShellCommandContext& c, bool expanded);
Value hide_window(ShellCommandContext& c, const std::optional<std::string>& window);
Value minimize_window(ShellCommandContext& c, const std::optional<std::string>& window);
Value get_gaming_mode(ShellCommandContext& c);
Value set_gaming_mode(ShellCommandContext& c, bool enabled);
Value set_autostart(ShellCommandContext& c, const std::string& label, bool enabled);
Value get_autostart_status(ShellCommandContext& c);
Value get_app_version();
Value get_time_format(ShellCommandContext& c);
Value restart_app(ShellCommandContext& c, const std::string& label);
Value read_service_log_tail(const std::string& label, std::optional<uint64_t> max_lines);

}  // namespace shell_commands

// Installs the bodies above into the page command registry. `context` must
// outlive every dispatch.
void install_shell_commands(CommandRegistry& registry, ShellCommandContext& context);

}  // namespace brolt
