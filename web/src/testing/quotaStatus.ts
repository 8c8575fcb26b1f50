// A quota and pause status as the program answers it: a capped 140 GB plan
// ten days into a healthy cycle. Tests change only what they are about.
import type { QuotaAndPauseStatus } from "../bridge/records";
import { GB } from "../quota/quotaLogic";

export function quotaStatus(over: Partial<QuotaAndPauseStatus> = {}): QuotaAndPauseStatus {
  return {
    monthly_quota_bytes: 140 * GB,
    used_bytes: 40 * GB,
    projected_bytes: 0,
    projected_percentage: null,
    current_used_percentage: 28.6,
    days_elapsed: 10,
    days_remaining: 20,
    total_cycle_days: 30,
    cycle_start: "Jan 01, 2026",
    next_reset: "Jan 31, 2026",
    has_headroom: true,
    pause_active: false,
    pause_end_time: null,
    service_running: true,
    broadband_mode: "capped",
    config: {
      quota_bytes: 140 * GB,
      quota_gb: 140,
      reset_day: 1,
      telemetry_opt_in: true,
      broadband_mode: "capped",
      quota_setup_completed: true,
      starting_used_bytes: 0,
      smart_reset_day: null,
      windows_update_delay_enabled: true,
    },
    windows_update_delay_enabled: true,
    windows_update_stage: "",
    windows_update_message: "",
    ...over,
  };
}
