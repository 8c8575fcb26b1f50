// JSON helpers over nlohmann-json.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace brolt {

// How deeply arrays and objects may nest in any JSON the programs read. The
// library's copy, dump and comparison recurse once per level, so deeper input
// is refused before a document is built.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Depth check for JSON text: true when its arrays and objects nest at most
// `max_depth` deep. A flat scan: no recursion, nothing built.
bool json_depth_within(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Depth-limited parse of one JSON document (kJsonMaxDepth); nothing when the
// text is not JSON or nests too deep. Use these, never json::parse directly.
std::optional<nlohmann::json> parse_json(std::string_view text);
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// Parses one JSON document; nothing when it is not JSON, nests too deep or an
// object holds the same key twice.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text);

// Writes a document held by nlohmann-json (parsed, or built where its shape is
// only known at run time) through the one writer, object keys in the
// document's order: byte order for json, insertion order for ordered_json.
template <class Json>
void write_json_value(JsonWriter& w, const Json& value) {
  using Type = typename Json::value_t;
  switch (value.type()) {
    case Type::boolean: w.boolean(value.template get<bool>()); return;
    case Type::number_integer: w.signed_int(value.template get<std::int64_t>()); return;
    case Type::number_unsigned: w.unsigned_int(value.template get<std::uint64_t>()); return;
    case Type::number_float: w.number(value.template get<double>()); return;
    case Type::string: w.string(value.template get_ref<const std::string&>()); return;
    case Type::array:
      w.begin_array();
      for (const auto& item : value) write_json_value(w, item);
      w.end_array();
      return;
    case Type::object:
      w.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.key(it.key());
        write_json_value(w, it.value());
      }
      w.end_object();
      return;
    default: w.null(); return;
  }
}

template <class Json>
JsonText json_text(const Json& value) {
  JsonWriter w;
  write_json_value(w, value);
  return w.take();
}

}  // namespace brolt
