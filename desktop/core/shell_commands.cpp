/*
 * Carries out the shell's commands on the context it is given: windows, gaming mode, autostart,
 * time format, restart and the service log. Each answers a JSON value, null where there is nothing
 * to tell, or an error text. Commands that take a window label pass it to check_window before
 * doing anything else.
 */
#include "desktop/core/shell_commands.h"

#include "common/paths.h"
#include "desktop/core/autostart.h"
#include "desktop/core/service_log_tail.h"
#include "desktop/core/time_format.h"

namespace brolt {

// The match is exact and case-sensitive, so "Main" is refused. A new window gets these commands
// only by being added here.
Status check_window(const std::string& label) {
  if (label == "main" || label == "dashboard") return {};
  return fail("Access denied: command not permitted from window '" + label + "'");
}

namespace shell_commands {

Value open_dashboard(ShellCommandContext& c, const std::optional<std::string>& tab) {
  if (auto s = c.windows.show_dashboard_window(tab); !s) return fail(s.error());
  return nullptr;
}

// Only expanding has an effect; false answers null and leaves the windows alone.
Value toggle_window_expanded(ShellCommandContext& c, bool expanded) {
  if (!expanded) return nullptr;
  return open_dashboard(c, std::nullopt);
}

Value hide_window(ShellCommandContext& c, const std::optional<std::string>& window) {
  c.windows.hide_window(window);
  return nullptr;
}

Value minimize_window(ShellCommandContext& c, const std::optional<std::string>& window) {
  c.windows.minimize_window(window);
  return nullptr;
}

Value get_gaming_mode(ShellCommandContext& c) { return c.windows.gaming_mode(); }

Value set_gaming_mode(ShellCommandContext& c, bool enabled) {
  c.windows.set_gaming_mode(enabled);
  return nullptr;
}

Value set_autostart(ShellCommandContext& c, const std::string& label, bool enabled) {
  if (auto s = check_window(label); !s) return fail(s.error());
  if (auto s = set_autostart_enabled(c.autostart, enabled); !s) return fail(s.error());
  return nullptr;
}

Value get_autostart_status(ShellCommandContext& c) { return read_autostart_state(c.autostart); }

Value get_app_version() { return "1.0.0"; }

Value get_time_format(ShellCommandContext& c) {
  // The formatter gives JSON text; parsing it lets the page receive a value rather than a quoted
  // string, with the members in their written order.
  return nlohmann::ordered_json::parse(time_format_json(system_time_format(c.registry)));
}

Value restart_app(ShellCommandContext& c, const std::string& label) {
  if (auto s = check_window(label); !s) return fail(s.error());
  c.restart();
  return nullptr;  // not reached
}

Value get_test_mode_status() { return false; }

// Fails for every window; the label only picks the error. "main" gets kTestModeMissing, an
// unlisted label gets the access error.
Value test_mode_guarded(const std::string& label) {
  if (auto s = check_window(label); !s) return fail(s.error());
  return fail(kTestModeMissing);
}

Value get_test_mode_mock_url() { return fail(kTestModeMissing); }

Value read_service_log_tail(const std::string& label, std::optional<uint64_t> max_lines) {
  if (auto s = check_window(label); !s) return fail(s.error());
  // The brolt:: is needed: inside shell_commands the plain name finds this function, which hides
  // the outer one.
  auto text = brolt::read_service_log_tail(service_log_path(), max_lines);
  if (!text) return fail(text.error());
  return *text;
}

}  // namespace shell_commands
}  // namespace brolt
