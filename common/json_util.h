// JSON helpers over nlohmann-json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brolt {

// Parses one JSON document; nothing when it is not JSON or an object holds
// the same key twice.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text);

// Compact text with object keys in byte order (nlohmann::json keeps them
// sorted); doubles in their shortest round-trip form, whole values with ".0".
inline std::string compact_json(const nlohmann::json& value) { return value.dump(); }

}  // namespace brolt
