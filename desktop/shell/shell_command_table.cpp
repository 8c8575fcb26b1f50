/*
 * Runs a page's command by name and answers with JSON text. Each call gets a detached thread,
 * where its arguments are parsed, the name is matched, typed arguments are picked out by key, and
 * the command body's result becomes a success or failure reply. Argument mistakes travel as
 * ArgError from the readers up to dispatch. The threads reach the shared context through the
 * table, so both must outlive calls still running, and calls may overlap.
 */
#include "desktop/shell/shell_command_table.h"

#include <thread>

namespace brolt {

namespace {

using shell_commands::Value;
using Json = nlohmann::json;

struct ArgError {
  std::string text;
};

// A missing key and an explicit null both give nullopt; a present value of the wrong type throws
// instead of being converted.
template <class T>
std::optional<T> optional_arg(const CommandCall& call, const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) throw ArgError{"invalid type, expected a boolean"};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) throw ArgError{"invalid type, expected a string"};
    } else {
      // Applies when T is neither bool nor string. The parser stores 200 as unsigned, while -1 and
      // 2.5 are kept as other number kinds and refused.
      if (!it->is_number_unsigned()) throw ArgError{"invalid value, expected u64"};
    }
    return it->get<T>();
  } catch (const ArgError& e) {
    throw ArgError{"invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + e.text};
  }
}

template <class T>
T required_arg(const CommandCall& call, const Json& args, const char* key) {
  auto value = optional_arg<T>(call, args, key);
  if (!value) {
    throw ArgError{"invalid args `" + std::string(key) + "` for command `" + call.name + "`: command " + call.name +
                   " missing required key " + key};
  }
  return *value;
}

// The outer nullopt means that no command has this name; a command that ran and failed returns a
// Value holding its error.
std::optional<Value> run(ShellCommandContext& c, const CommandCall& call, const Json& a) {
  namespace sc = shell_commands;
  const std::string& n = call.name;
  const std::string& label = call.window_label;
  if (n == "open_dashboard" || n == "open_dashboard_window") return sc::open_dashboard(c, optional_arg<std::string>(call, a, "tab"));
  if (n == "toggle_window_expanded") return sc::toggle_window_expanded(c, required_arg<bool>(call, a, "expanded"));
  if (n == "hide_window") return sc::hide_window(c, optional_arg<std::string>(call, a, "window"));
  if (n == "minimize_window") return sc::minimize_window(c, optional_arg<std::string>(call, a, "window"));
  if (n == "get_gaming_mode") return sc::get_gaming_mode(c);
  if (n == "set_gaming_mode") return sc::set_gaming_mode(c, required_arg<bool>(call, a, "enabled"));
  if (n == "set_autostart") return sc::set_autostart(c, label, required_arg<bool>(call, a, "enabled"));
  if (n == "get_autostart_status") return sc::get_autostart_status(c);
  if (n == "get_app_version") return sc::get_app_version();
  if (n == "get_time_format") return sc::get_time_format(c);
  if (n == "restart_app") return sc::restart_app(c, label);
  if (n == "get_test_mode_status") return sc::get_test_mode_status();
  if (n == "get_test_mode_overrides" || n == "reset_test_mode_overrides") return sc::test_mode_guarded(label);
  if (n == "set_test_mode_overrides") {
    auto it = a.find("overrides");
    // Overrides may have any type but null. The empty object makes required_arg throw its
    // missing-key error, so the bool type plays no part.
    if (it == a.end() || it->is_null()) (void)required_arg<bool>(call, Json::object(), "overrides");
    return sc::test_mode_guarded(label);
  }
  if (n == "get_test_mode_mock_url") {
    (void)required_arg<std::string>(call, a, "endpoint");
    return sc::get_test_mode_mock_url();
  }
  if (n == "read_service_log_tail") return sc::read_service_log_tail(label, optional_arg<uint64_t>(call, a, "maxLines"));
  return std::nullopt;
}

}  // namespace

void ShellCommandTable::dispatch(CommandCall call, CommandReply reply) {
  std::thread([this, call = std::move(call), reply = std::move(reply)] {
    Json args = Json::parse(call.args_json, nullptr, false);
    // Text that does not parse comes back as a discarded value, not an exception. It becomes an
    // empty object, as do arrays and bare values, so commands without required arguments still
    // run.
    if (!args.is_object()) args = Json::object();
    try {
      auto value = run(context_, call, args);
      if (!value) return reply(false, Json("Command " + call.name + " not found").dump());
      if (*value) return reply(true, (*value)->dump());
      reply(false, Json(value->error()).dump());
    } catch (const ArgError& e) {
      reply(false, Json(e.text).dump());
    }
  }).detach();
}

}  // namespace brolt
