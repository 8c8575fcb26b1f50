/*
 * Keeps one body for each row of the command table and turns a call's JSON into typed arguments.
 * Bodies are found by the position of their CommandSpec in the table, so lookups by spec need no
 * name search. read_command_args follows the same spec and stores values that a body later fetches
 * by key and exact C++ type.
 */
#include "desktop/core/commands/command_registry.h"

#include <limits>

#include <fmt/format.h>

#include "common/strict_json.h"

namespace brolt {

// An optional argument that was null or left out is stored as std::monostate and counts as not
// there; an unknown key also gives false, where find throws.
bool CommandArgs::has(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return !std::holds_alternative<std::monostate>(v);
  }
  return false;
}

const ArgValue& CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  throw std::logic_error("no argument " + std::string(key));
}

std::string not_available_message(std::string_view name) {
  return fmt::format("Command {} is not available yet", name);
}

namespace {

// Pointer arithmetic: the spec must be an element of command_table() itself. A copy of one would
// give a meaningless index.
std::size_t index_of(const CommandSpec& def) { return static_cast<std::size_t>(&def - command_table().data()); }

Result<ArgValue> read_arg_value(ArgType type, const nlohmann::json& v) {
  auto wrap = [](auto r) -> Result<ArgValue> {
    if (!r) return fail(r.error());
    return ArgValue{std::move(*r)};
  };
  switch (type) {
    case ArgType::String: return wrap(json_arg_string(v));
    case ArgType::Bool: return wrap(json_arg_bool(v));
    case ArgType::Number: return wrap(json_arg_f64(v));
    case ArgType::U32: {
      auto r = json_arg_unsigned(v, std::numeric_limits<std::uint32_t>::max(), json_type_name::u32);
      if (!r) return fail(r.error());
      // The cast picks the std::uint32_t alternative, which get<std::uint32_t> needs; the limit
      // passed above is that type's maximum, so the value fits.
      return ArgValue{static_cast<std::uint32_t>(*r)};
    }
    case ArgType::U64: {
      auto r = json_arg_unsigned(v, std::numeric_limits<std::uint64_t>::max(), json_type_name::u64);
      if (!r) return fail(r.error());
      return ArgValue{*r};
    }
    case ArgType::I64: return wrap(json_arg_i64(v));
    case ArgType::StringList: return wrap(json_arg_string_list(v));
    case ArgType::BenchmarkResult: return wrap(read_benchmark_result(v));
    case ArgType::GeoConnectionInfo: return wrap(read_geo_connection_info(v));
    case ArgType::TestModeOverrides: return wrap(read_test_mode_overrides(v));
  }
  return fail("unknown argument type");
}

}  // namespace

CommandRegistry::CommandRegistry() {
  auto table = command_table();
  bodies_.reserve(table.size());
  for (const auto& def : table) {
    std::string message = not_available_message(def.name);
    bodies_.emplace_back([message](const CommandCall&) -> Result<JsonText> { return fail(message); });
  }
  // Kept apart from bodies_ because the placeholders are callable too, and has_body could not tell
  // them from installed ones.
  installed_.assign(table.size(), false);
}

void CommandRegistry::set_body(std::string_view name, CommandBody body) {
  const CommandSpec* def = find_command(name);
  if (!def) throw std::invalid_argument("no command named " + std::string(name));
  bodies_[index_of(*def)] = std::move(body);
  installed_[index_of(*def)] = true;
}

bool CommandRegistry::has_body(std::string_view name) const {
  const CommandSpec* def = find_command(name);
  return def && installed_[index_of(*def)];
}

const CommandBody& CommandRegistry::body(const CommandSpec& def) const { return bodies_[index_of(def)]; }

Result<CommandArgs> read_command_args(const CommandSpec& def, const nlohmann::json& args) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& object = args.is_object() ? args : empty;
  CommandArgs out;
  for (const auto& arg : def.args) {
    auto it = object.find(arg.key);
    // Null counts as absent for optional arguments alone; for a required one it goes on to the
    // type's reader. Reading stops at the first failure, so the page gets one error even when
    // several arguments are wrong.
    if (it == object.end() || (arg.optional && it->is_null())) {
      if (!arg.optional) {
        return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", arg.key,
                                def.name, def.name, arg.key));
      }
      // Stored even when absent, so that opt finds the key and answers std::nullopt instead of
      // throwing.
      out.set(arg.key, std::monostate{});
      continue;
    }
    auto value = read_arg_value(arg.type, *it);
    if (!value) return fail(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, def.name, value.error()));
    out.set(arg.key, std::move(*value));
  }
  return out;
}

}  // namespace brolt
