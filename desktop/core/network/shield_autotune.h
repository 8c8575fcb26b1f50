// Choosing the shield add-on's profile: the add-on runs each candidate in
// turn, the reachability probe scores it, and the add-on is left on the one
// that reaches the most services fastest. When no candidate reaches any
// service, the add-on is left as it was before the search.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/core/network/shield_addon.h"

namespace brolt {

inline constexpr const char* kAutotuneNotInstalled = "Brolt DPI Shield addon is not installed";

struct ShieldProfile {
  std::string_view id;
  std::string_view name;
};

// The candidates, in trial order: the Egyptian list when the add-on
// recommends "eg-we", else the other.
std::span<const ShieldProfile> autotune_candidates(std::optional<std::string_view> recommended);

// The score of one trial (status "WORKING", "PARTIAL" or "BLOCKED").
ProfileScore score_trial(const ShieldProfile& profile, std::vector<ProbeResult> probes);

// Every probe reached its service, on average under 250 ms: no need to go on.
bool good_enough(const ProfileScore& score);

// Most services reached, then lowest average; the earlier trial on a tie.
std::size_t best_score(const std::vector<ProfileScore>& scores);

Result<AutotuneResult> run_shield_autotune(ShieldEnv& env);

}  // namespace brolt
