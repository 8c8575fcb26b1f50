/*
 * Gathers one snapshot for the quota tab. The settings and the cycle's usage come first, because a
 * failed count ends the call before any alert can fire on wrong figures. The alerts then run on
 * that usage, the pause and the service state are read, and the delayer's stage and message are
 * chosen. Decisions use the exact figures; rounding to a tenth is for what is shown.
 */
#include "desktop/core/quota/quota_pause_status.h"

#include "common/billing_cycle.h"
#include "common/byte_units.h"
#include "desktop/core/quota/quota_alerts.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/settings/settings_file.h"
#include "platform/update_pause.h"

namespace brolt {

Result<QuotaAndPauseStatus> read_quota_and_pause_status(const QuotaPauseEnv& env) {
  const date::time_zone* zone = env.zone ? env.zone : local_zone();
  // One read of the settings serves the count, the alerts, the stage and the returned config, so a
  // save made meanwhile cannot mix two plans in one answer.
  const Config config = read_config();
  // Zeros from a database that cannot be read would show a full quota and
  // let the alerts and the delayer act on it: the failure is the answer.
  const int64_t now = env.clock.unix_secs();
  auto usage = current_cycle_usage(config, now, zone);
  if (!usage) return fail(usage.error());
  const CycleUsage& f = *usage;

  QuotaAndPauseStatus s;
  s.monthly_quota_bytes = f.quota_bytes;
  s.used_bytes = f.used_bytes;
  s.projected_bytes = f.projected_bytes;
  double projected_pct = 0, used_pct = 0;
  // With no quota both shares stay 0, which avoids dividing by zero and leaves has_headroom true
  // below.
  if (f.quota_bytes > 0) {
    projected_pct = static_cast<double>(f.projected_bytes) / static_cast<double>(f.quota_bytes) * 100.0;
    used_pct = static_cast<double>(f.used_bytes) / static_cast<double>(f.quota_bytes) * 100.0;
  }
  // The share goes in unrounded: 79.96 is shown as 80.0 in the record but does not reach the 80 %
  // threshold.
  check_quota_alerts(env.notifier,
                     QuotaAlertInput{f.cycle_start.unix, used_pct, config.broadband_mode, f.quota_bytes, f.used_bytes});

  s.pause_end_time = active_pause_end(env.registry, env.clock.wall());
  s.pause_active = s.pause_end_time.has_value();
  // Calling an empty std::function throws, so a missing query answers false.
  s.service_running = env.service_running ? env.service_running() : false;

  const uint64_t left = quota_left(f.quota_bytes, f.used_bytes);
  const double remaining_gb = round_tenth(in_gib(left));
  // The first match wins: a delayer switched off reports "disabled" even on an unlimited plan, and
  // cycle_stage is asked only when there is a quota.
  if (!config.windows_update_delay_enabled) {
    s.windows_update_stage = "disabled";
    s.windows_update_message = "Disabled \u00B7 Windows updates download on their own schedule";
  } else if (config.broadband_mode == "unlimited") {
    s.windows_update_stage = "unlimited";
    s.windows_update_message = "Unmetered \u00B7 Windows updates download normally without delay";
  } else if (f.quota_bytes == 0) {
    s.windows_update_stage = "no_quota";
    s.windows_update_message = "Monthly quota not yet configured";
  } else {
    CycleStage stage = cycle_stage(left, f.remaining_days);
    s.windows_update_stage = stage_name(stage);
    s.windows_update_message = stage == CycleStage::EndSurplus ? end_surplus_message(remaining_gb, f.remaining_days)
                               : stage == CycleStage::EndLowQuota
                                   ? end_low_quota_message(remaining_gb, f.remaining_days)
                                   : mid_cycle_message(f, zone);
  }

  s.cycle_start = month_day_year(f.cycle_start.unix, zone);
  s.next_reset = month_day_year(f.next_reset.unix, zone);
  s.projected_percentage = round_tenth(projected_pct);
  s.current_used_percentage = round_tenth(used_pct);
  s.days_elapsed = round_tenth(f.elapsed_days);
  s.days_remaining = round_tenth(f.remaining_days);
  s.total_cycle_days = round_tenth(f.cycle_days);
  // Judged before rounding: 89.96 is shown as 90.0 and still counts as headroom.
  s.has_headroom = projected_pct < 90.0;
  s.broadband_mode = config.broadband_mode;
  s.config = config_as_shown(config, now, zone);
  s.windows_update_delay_enabled = config.windows_update_delay_enabled;
  return s;
}

}  // namespace brolt
