/*
 * Applies config.json to the system in two ways at each tick: its text sets the UserCost of one
 * profile, and its modification time decides whether the decision engine runs again. The profile
 * part runs whether or not the file changed, so a cost altered elsewhere is put back at the next
 * tick. The decision part keeps the last time seen as its only state; that starts unset, so the
 * first tick that finds the file runs it too.
 */
#include "service/settings_watcher.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/config_file.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/service_log.h"

namespace brolt {

void SettingsWatcher::apply_metered_policy(std::string_view text) {
  ConfigSettings config = config_settings_from_text(text);
  if (!config.usable()) return;
  const bool on = config.flag_or_default(ConfigKey::MeteredConnectionEnabled);
  const nlohmann::json* state = config.find(ConfigKey::MeteredModeOriginalState);
  if (!state) return;
  const auto& original = *state;
  std::string profile;
  uint32_t original_cost = 0;
  // Anything but an object with a string profile_guid leaves the profile empty, which ends the
  // call below. A missing, negative or fractional original_cost counts as 0.
  if (original.is_object()) {
    if (auto it = original.find("profile_guid"); it != original.end() && it->is_string())
      profile = it->get<std::string>();
    if (auto it = original.find("original_cost"); it != original.end() && it->is_number_unsigned())
      original_cost = static_cast<uint32_t>(it->get<uint64_t>());
  }
  // The file is writable by desktop users: only a well-formed identifier may name a key.
  if (profile.empty() || !is_braced_guid(profile)) return;
  // With a saved cost of 1, switching the flag on writes 2 and switching it off writes 1 back.
  const uint32_t target = on ? 2 : original_cost;
  if (!profiles_.open_profile(profile)) return;
  const uint32_t current = profiles_.user_cost(profile).value_or(original_cost);
  // Without this, each tick would write and log the same cost again.
  if (current == target) return;
  append_service_log(fmt::format("[Metered Connection] Updating specific DusmSvc profile {} UserCost: {} -> {}",
                                 profile, current, target));
  if (auto st = profiles_.set_user_cost(profile, target); !st)
    append_service_log(
        fmt::format("[Metered Connection] Failed to write UserCost for profile {}: {}", profile, st.error()));
}

void SettingsWatcher::tick() {
  const fs::path path = config_path();
  struct stat st {};
  if (lstat_shared(path, st) == 0) {
    if (ConfigFileRead got = read_config_file(); got.state == ConfigFileRead::State::Text)
      apply_metered_policy(got.text);
  }

  struct stat again {};
  // A file that cannot be found keeps the last time: its removal runs nothing, nor does its return
  // with the same time.
  if (lstat_shared(path, st) != 0) return;
  std::optional<timespec> observed;
  if (lstat_shared(path, again) == 0) observed = again.st_mtim;
  // Any difference counts, an older time too; both unset counts as equal.
  const bool same =
      observed.has_value() == last_mtime_.has_value() &&
      (!observed || (observed->tv_sec == last_mtime_->tv_sec && observed->tv_nsec == last_mtime_->tv_nsec));
  if (same) return;
  // Stored before the run, so a failed evaluation waits for the file's next change.
  last_mtime_ = observed;
  append_service_log("[Policy Manager] config.json change detected -> re-evaluating Windows Update policy...");
  if (auto r = run_decision_(); !r)
    append_service_log(fmt::format("[Policy Manager] Windows Update policy evaluation failed: {}", r.error()));
}

}  // namespace brolt
