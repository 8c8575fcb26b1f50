// The fixed table of the desktop's 96 page commands: names, argument keys and
// types in reading order, which take the calling window (and so the window
// check), which take the application handle, and which run on the blocking
// pool.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brolt {

enum class ArgType {
  String,             // JSON string
  Bool,               // JSON true/false
  Number,             // any JSON number, held as double
  U32,                // whole number 0..2^32-1
  U64,                // whole number 0..2^64-1
  I64,                // whole number in the signed 64-bit range
  StringList,         // array of strings
  BenchmarkResult,    // record (object or array form)
  GeoConnectionInfo,  // record
  TestModeOverrides,  // record
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;  // absent or null means none
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool window_checked = false;  // takes the calling window; only main/dashboard pass
  bool takes_app = false;       // takes the application handle
  bool blocking = false;        // body runs on the blocking pool
};

// All 96, sorted by name.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive lookup; names outside 11..35 bytes match nothing.
const CommandSpec* find_command(std::string_view name);

}  // namespace brolt
