// The settings watcher: applies the metered-connection choice from
// config.json and re-runs the decision engine whenever the file changes.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "platform/metered_profile.h"

namespace brolt {

class SettingsWatcher {
 public:
  SettingsWatcher(MeteredProfiles& profiles, std::function<Status()> run_decision_engine)
      : profiles_(profiles), run_decision_(std::move(run_decision_engine)) {}

  // One tick: the metered policy, then change detection.
  void tick();

  // The metered policy alone, from the file's text.
  void apply_metered_policy(std::string_view config_text);

 private:
  MeteredProfiles& profiles_;
  std::function<Status()> run_decision_;
  std::optional<timespec> last_mtime_;
};

}  // namespace brolt
