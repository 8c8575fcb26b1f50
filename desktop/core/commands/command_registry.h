// The desktop's command boundary: the registry of the 96 page commands and
// their bodies, and the arguments a body receives.
//
// Adding a body
// -------------
// Every command is registered with its argument readers in command_table.cpp;
// until a body is installed it answers "Command {name} is not available yet".
// A module installs its bodies from its own file, so nobody edits a shared
// table:
//
//   // desktop/core/<concern>/<module>_commands.cpp
//   void install_<module>_commands(CommandRegistry& registry) {
//     registry.set_body("get_latency_history", [](const CommandCall& call) -> Result<JsonText> {
//       std::optional<std::uint32_t> limit = call.args.opt<std::uint32_t>("limit");
//       ...
//       return to_json(samples);              // or JsonText::null(), JsonText::boolean(b) ...
//       // return fail("plain message");      // rejects the page's call with that text
//     });
//   }
//
// The install functions are listed once in command_bodies.h and called by
// install_core_command_bodies(); the Qt shell installs the window commands
// itself after that. A body runs on a pool thread and may block; it receives
// arguments already read and checked (and the window check already passed).
// Argument C++ types: String → std::string, Bool → bool, Number → double,
// U32 → std::uint32_t, U64 → std::uint64_t, I64 → std::int64_t,
// StringList → std::vector<std::string>, records → their structs
// (common/received_records.h). Required ones: call.args.get<T>("key");
// optional ones: call.args.opt<T>("key") (std::nullopt when absent or null).
// Result records and their writers sit beside their concern
// (<concern>/<concern>_records.h, or the module that computes them); lists and
// optionals of them: common/json_writer.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_writer.h"
#include "common/received_records.h"
#include "common/result.h"
#include "desktop/core/commands/app_handle.h"
#include "desktop/core/commands/command_table.h"

namespace brolt {

using ArgValue = std::variant<std::monostate, std::string, bool, double, std::uint32_t, std::uint64_t, std::int64_t,
                              std::vector<std::string>, BenchmarkResult, GeoConnectionInfo, TestModeOverrides>;

// The arguments of one call, read by their keys.
class CommandArgs {
 public:
  void set(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

  // A required argument. Asking for a key or type the table does not give is
  // a programming error and throws std::logic_error (the call is rejected).
  template <class T>
  const T& get(std::string_view key) const {
    const ArgValue& v = find(key);
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("argument " + std::string(key) + " has another type or is absent");
  }

  // An optional argument: std::nullopt when absent or null.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const ArgValue& v = find(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("argument " + std::string(key) + " has another type");
  }

  bool has(std::string_view key) const;

 private:
  const ArgValue& find(std::string_view key) const;
  std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// What a body receives.
struct CommandCall {
  std::string_view name;
  const CommandArgs& args;
  std::string_view window;  // label of the calling window
  AppHandle* app;           // null where no shell runs (tests, harness)
};

// Answers the JSON value on success, or the plain message the page receives.
using CommandBody = std::function<Result<JsonText>(const CommandCall&)>;

// The text of a command whose body is not built yet.
std::string not_available_message(std::string_view name);

class CommandRegistry {
 public:
  CommandRegistry();  // every command answers not_available_message()

  // Installs a body. Throws std::invalid_argument for a name not in the table.
  // Install everything before the first dispatch.
  void set_body(std::string_view name, CommandBody body);
  bool has_body(std::string_view name) const;
  const CommandBody& body(const CommandSpec& def) const;

 private:
  std::vector<CommandBody> bodies_;  // parallel to command_table()
  std::vector<bool> installed_;
};

// Reads a call's arguments in the table's order. Errors are the page's texts:
// "invalid args `{key}` for command `{name}`: {detail}". An argument value that
// is not an object is read as an empty one.
Result<CommandArgs> read_command_args(const CommandSpec& def, const nlohmann::json& args);

}  // namespace brolt
