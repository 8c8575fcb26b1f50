// The optimizer's presets, their restore point and the revert. An apply takes
// a restore point first (only when none exists, so a series of presets keeps
// the settings from before the first), runs the preset's changes with one
// consent prompt and lists them as sentences; the revert rebuilds the changes
// from the restore point, whose values are checked before any is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "desktop/core/network/network_tools.h"
#include "desktop/core/network/resolver_addresses.h"
#include "platform/registry.h"

namespace brolt {

// A change of the list that did not take effect: its sentence and why.
struct FailedAction {
  std::string action;
  std::string error;
  bool operator==(const FailedAction&) const = default;
};

// The action lists hold only the changes that took effect; the others are in
// `failed_actions` ({"action", "error"} in JSON, after the other keys).
struct OptimizerApplyResult {
  bool success = true;
  std::string preset;
  std::vector<std::string> applied_actions;
  bool snapshot_taken = false;
  std::vector<FailedAction> failed_actions;
};

struct OptimizerRevertResult {
  bool success = true;
  std::vector<std::string> restored_actions;
  std::vector<FailedAction> failed_actions;
};

JsonText to_json(const OptimizerApplyResult& r);
JsonText to_json(const OptimizerRevertResult& r);

struct OptimizerEnv {
  NetworkTools& tools;
  Registry& registry;  // the update pause values (the data-saver preset)
  Clock& clock;        // the restore point's time and the metered wait
  ResolverAddresses resolvers = resolver_addresses();
};

Result<OptimizerApplyResult> apply_optimizer_preset(const OptimizerEnv& env, std::string_view preset,
                                                    std::optional<bool> is_unlimited);
Result<OptimizerRevertResult> revert_optimizer_preset(const OptimizerEnv& env);

}  // namespace brolt
