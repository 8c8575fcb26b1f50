// JSON helpers over nlohmann-json.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Compact text with object keys in byte order (nlohmann::json keeps them
// sorted); doubles in their shortest round-trip form, whole values with ".0".
inline std::string compact_json(const nlohmann::json& value) { return value.dump(); }

}  // namespace brolt
