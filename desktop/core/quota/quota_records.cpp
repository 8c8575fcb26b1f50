/*
 * Turns the two quota records into JSON objects, one chained call per key. The keys are spelled
 * out as text, so renaming a struct member leaves the JSON as it was, and a new member stays out
 * of the answer until it gets a line here.
 */
#include "desktop/core/quota/quota_records.h"

namespace brolt {

JsonText to_json(const DelayerStatus& r) {
  JsonWriter w;
  w.begin_object()
      .field("enabled", r.enabled)
      .field("pause_active", r.pause_active)
      .field("stage", r.stage)
      .field("message", r.message)
      .field("remaining_gb", r.remaining_gb)
      .field("days_remaining", r.days_remaining)
      .end_object();
  return w.take();
}

// The config is nested through its own to_json overload, so a change to that form changes this
// answer too. The delay switch is also written at the top level, from the record's own member.
JsonText to_json(const QuotaAndPauseStatus& r) {
  JsonWriter w;
  w.begin_object()
      .field("monthly_quota_bytes", r.monthly_quota_bytes)
      .field("used_bytes", r.used_bytes)
      .field("projected_bytes", r.projected_bytes)
      .field("projected_percentage", r.projected_percentage)
      .field("current_used_percentage", r.current_used_percentage)
      .field("days_elapsed", r.days_elapsed)
      .field("days_remaining", r.days_remaining)
      .field("total_cycle_days", r.total_cycle_days)
      .field("cycle_start", r.cycle_start)
      .field("next_reset", r.next_reset)
      .field("has_headroom", r.has_headroom)
      .field("pause_active", r.pause_active)
      .field("pause_end_time", r.pause_end_time)
      .field("service_running", r.service_running)
      .field("broadband_mode", r.broadband_mode)
      .field("config", to_json(r.config))
      .field("windows_update_delay_enabled", r.windows_update_delay_enabled)
      .field("windows_update_stage", r.windows_update_stage)
      .field("windows_update_message", r.windows_update_message)
      .end_object();
  return w.take();
}

}  // namespace brolt
