// Strict reading of small JSON records with exact error texts.
//
// A record is described by a field table (name, type, whether null means none,
// what an absent key gives, whether the field may be left off the end of the
// array form). The same table reads a record from a parsed argument value (no
// positions in errors) or from a whole text (errors end with
// " at line L column C"). Duplicate keys are refused, unknown keys skipped
// without recursion (nesting past kJsonMaxDepth is refused with "recursion
// limit exceeded"), and unsigned integer kinds are kept apart from floats and
// from each other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace brolt {

// The type names that error texts give for the numeric kinds.
namespace json_type_name {
inline constexpr std::string_view f64 = "f64";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view usize = "usize";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view sequence = "a sequence";
}  // namespace json_type_name

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
std::string describe_json_string(std::string_view value);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

// Reads of single argument values, as the command arguments need them.
Result<std::string> json_arg_string(const nlohmann::json& v);
Result<bool> json_arg_bool(const nlohmann::json& v);
Result<double> json_arg_f64(const nlohmann::json& v);
// An unsigned integer no larger than `max`; `name` is the type's name.
Result<std::uint64_t> json_arg_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> json_arg_i64(const nlohmann::json& v);
Result<std::vector<std::string>> json_arg_string_list(const nlohmann::json& v);

enum class FieldKind { String, Bool, F64, U64, Usize, U32, U16, StringList };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  bool nullable = false;       // JSON null (and an absent key) means none
  bool required = false;       // an absent key refuses the record
  bool array_default = false;  // may be left off the end of the array form
};

struct RecordSpec {
  std::string_view name;  // "BenchmarkResult"
  std::span<const FieldSpec> fields;
};

// One read field: none, text, flag, float, unsigned or list of text.
using FieldValue = std::variant<std::monostate, std::string, bool, double, std::uint64_t, std::vector<std::string>>;
using FieldValues = std::vector<FieldValue>;  // in declaration order

// From a parsed value (an object, or the array form); errors carry no position.
Result<FieldValues> read_record_value(const nlohmann::json& value, const RecordSpec& def);
// From a whole text; errors end with " at line L column C".
Result<FieldValues> read_record_text(std::string_view text, const RecordSpec& def);

}  // namespace brolt
