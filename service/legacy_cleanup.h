// Removal of what earlier versions left behind: traffic-priority policy keys
// and turbo_apps.json.
#pragma once

#include <string_view>

#include "platform/registry.h"

namespace brolt {

inline constexpr const char* kQosPoliciesKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\QoS";

// Exact, case-sensitive prefixes "Brolt_Turbo_" and "BroltTurbo_".
bool is_turbo_policy_key(std::string_view name);

void remove_turbo_policies(Registry& registry);

}  // namespace brolt
