/*
 * Connects the shell's page commands to ShellWindows, the autostart store, the registry and the
 * service log. install_shell_commands wraps each body in a closure that takes typed arguments from
 * the call, runs the body and turns its value into JSON text or its error into a failure. The
 * bodies that change autostart, restart the program or read the service log first pass the calling
 * window's label through check_window; the others do not look at the caller.
 */
#include "desktop/core/shell_support/shell_commands.h"

#include "common/json_util.h"
#include "common/paths.h"
#include "desktop/core/service_control/service_log_tail.h"
#include "desktop/core/shell_support/autostart_switch.h"
#include "desktop/core/shell_support/time_format.h"

namespace brolt {

// The comparison is exact, so a label such as "Main" is refused.
Status check_window(const std::string& label) {
  if (label == "main" || label == "dashboard") return {};
  return fail("Access denied: command not permitted from window '" + label + "'");
}

namespace shell_commands {

// Fails only when the dashboard was missing and could not be created. Without a tab no tab event
// is sent, so the page keeps the tab it has.
Value open_dashboard(ShellCommandContext& c, const std::optional<std::string>& tab) {
  if (auto s = c.windows.show_dashboard_window(tab); !s) return fail(s.error());
  return nullptr;
}

// Expanding means opening the dashboard; false changes nothing and still succeeds.
Value toggle_window_expanded(ShellCommandContext& c, bool expanded) {
  if (!expanded) return nullptr;
  return open_dashboard(c, std::nullopt);
}

// Without a window name ShellWindows falls back to main, whichever window made the call.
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

// The writer's text is parsed back into JSON so that this body returns the same type as the
// others.
Value get_time_format(ShellCommandContext& c) {
  return nlohmann::ordered_json::parse(time_format_json(system_time_format(c.registry)));
}

Value restart_app(ShellCommandContext& c, const std::string& label) {
  if (auto s = check_window(label); !s) return fail(s.error());
  c.restart();
  return nullptr;  // not reached
}

Value read_service_log_tail(const std::string& label, std::optional<uint64_t> max_lines) {
  if (auto s = check_window(label); !s) return fail(s.error());
  // The brolt:: prefix is needed: the plain name would find this function, which hides the one in
  // the outer namespace.
  auto text = brolt::read_service_log_tail(service_log_path(), max_lines);
  if (!text) return fail(text.error());
  return *text;
}

}  // namespace shell_commands

void install_shell_commands(CommandRegistry& registry, ShellCommandContext& c) {
  namespace sc = shell_commands;
  using Body = std::function<sc::Value(const CommandCall&)>;
  // The body is moved into the stored closure, since the parameter is gone by the time a command
  // is dispatched.
  auto install = [&registry](std::string_view name, Body body) {
    registry.set_body(name, [body = std::move(body)](const CommandCall& call) -> Result<JsonText> {
      auto value = body(call);
      if (!value) return fail(value.error());
      return json_text(*value);
    });
  };
  // Captured by value below, because this local ends with the function while the closures live on.
  auto text = [](const CommandCall& call, const char* key) { return call.args.opt<std::string>(key); };
  install("open_dashboard", [&c, text](const CommandCall& k) { return sc::open_dashboard(c, text(k, "tab")); });
  // A second name for the same body.
  install("open_dashboard_window", [&c, text](const CommandCall& k) { return sc::open_dashboard(c, text(k, "tab")); });
  install("toggle_window_expanded",
          [&c](const CommandCall& k) { return sc::toggle_window_expanded(c, k.args.get<bool>("expanded")); });
  install("hide_window", [&c, text](const CommandCall& k) { return sc::hide_window(c, text(k, "window")); });
  install("minimize_window", [&c, text](const CommandCall& k) { return sc::minimize_window(c, text(k, "window")); });
  install("get_gaming_mode", [&c](const CommandCall&) { return sc::get_gaming_mode(c); });
  install("set_gaming_mode",
          [&c](const CommandCall& k) { return sc::set_gaming_mode(c, k.args.get<bool>("enabled")); });
  // The label comes from the call record and not from its arguments, so a page cannot choose it
  // through them.
  install("set_autostart", [&c](const CommandCall& k) {
    return sc::set_autostart(c, std::string(k.window), k.args.get<bool>("enabled"));
  });
  install("get_autostart_status", [&c](const CommandCall&) { return sc::get_autostart_status(c); });
  install("get_app_version", [](const CommandCall&) { return sc::get_app_version(); });
  install("get_time_format", [&c](const CommandCall&) { return sc::get_time_format(c); });
  install("restart_app", [&c](const CommandCall& k) { return sc::restart_app(c, std::string(k.window)); });
  install("read_service_log_tail", [](const CommandCall& k) {
    return sc::read_service_log_tail(std::string(k.window), k.args.opt<std::uint64_t>("maxLines"));
  });
}

}  // namespace brolt
