/*
 * Guards nlohmann-json's parser with a flat nesting scan that runs before each parse. Text that
 * passes is parsed with exceptions turned off, so bad input comes back as a discarded value and
 * then as an empty optional.
 */
#include "common/json_util.h"

#include <set>
#include <vector>

namespace brolt {

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  // Strings are skipped exactly as the parser reads them, so the brackets
  // counted are the ones it would open; text it refuses earlier is refused
  // here no later than it would be.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // With a limit of 1, "[[1]]" fails at its second bracket. Bracket kinds are not matched
        // here: "[}" passes and is left to the parser.
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth == 0) return false;  // closes nothing: not JSON
        --depth;
        break;
      default: break;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  auto value = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  // One key set per open object, innermost last, so {"a":{"a":1}} is accepted and {"a":1,"a":2} is
  // not.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    if (event == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  auto value = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace brolt
