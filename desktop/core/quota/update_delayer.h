// The desktop's side of the feature-update delayer: the user's switch in
// config.json (the service's decision engine reads it and sets or clears the
// pause), and the status the pages show, with the same stages as the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "desktop/core/quota/quota_records.h"
#include "platform/registry.h"

namespace brolt {

// Sets `windows_update_delay_enabled`; switching off also deletes both pause
// values at once. Answers `enabled`, or the settings file's error when the
// switch could not be recorded there (the pause values are deleted anyway).
Result<bool> switch_windows_update_delayer(Registry& registry, bool enabled);

// The current cycle that both status commands and the unpause decide on, as
// the service's decision engine counts it: from the settings (the learned day
// only in "auto" mode), with the usage counted by cycle_used_bytes (from the
// moment the usage entered with the plan was entered, plus that amount). No database counts as no usage; a database
// that cannot be read or queried fails ("Failed to query cycle usage: ...").
Result<CycleUsage> current_cycle_usage(const Config& config, int64_t now_unix, const date::time_zone* zone);

// Messages of the last three stages, shared by both status commands.
std::string end_surplus_message(double remaining_gb, double remaining_days);
std::string end_low_quota_message(double remaining_gb, double remaining_days);
std::string mid_cycle_message(const CycleUsage& u, const date::time_zone* zone);
const char* stage_name(CycleStage stage);

// Halves away from zero, to one decimal.
double round_tenth(double v);
// "Mar 05" and "Mar 05, 2025" in the local zone, English month names whatever the locale.
std::string month_day(int64_t unix, const date::time_zone* zone);
std::string month_day_year(int64_t unix, const date::time_zone* zone);

// Both fail as current_cycle_usage does.
Result<DelayerStatus> read_update_delayer_status(Registry& registry, Clock& clock,
                                                 const date::time_zone* zone = nullptr);

inline constexpr const char* kUnpauseBeforeBurnWindow =
    "Updates stay paused until the last 3 days of your billing cycle.";
inline constexpr const char* kUnpauseLowQuota = "Updates stay paused: less than 3 GB of your quota is left.";

// The burn window's "absorb now": clears the pause at once, as the service's
// decision engine does at the end of a cycle with at least 3 GB left (and
// when the delayer is off or there is no quota), so that its next run keeps
// it cleared. Any other verdict would pause again: refused with one of the
// two texts above, the pause left as it is.
Status unpause_for_quota_burn(Registry& registry, Clock& clock, const date::time_zone* zone = nullptr);

}  // namespace brolt
