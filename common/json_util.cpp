#include "common/json_util.h"

#include <set>
#include <vector>

namespace brolt {

std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text) {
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
