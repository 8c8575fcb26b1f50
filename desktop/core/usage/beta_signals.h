// Facts about this installation that tick off the beta checklist.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

struct BetaSignals {
  int64_t usage_events_count = 0;
  int64_t speed_test_results_count = 0;
  int64_t data_savings_count = 0;
  int64_t quota_alert_count = 0;
  bool autostart_active = false;
  bool vpn_detected = false;
  double telemetry_span_hours = 0;
  double ping_samples_span_hours = 0;
  int64_t ping_samples_count = 0;
  bool metered_mode_active = false;
  bool speed_report_generated = false;
  bool log_shipping_active = true;
};

// What the signals ask of other parts of the program; a missing or failing
// source counts as false.
struct BetaSignalSources {
  std::function<Result<bool>()> autostart_active;
  std::function<Result<bool>()> metered_active;
  fs::path downloads_dir;
};

// True when `dir` holds an entry named "Brolt_Speed_Report_*.html" (exact case).
bool speed_report_in(const fs::path& dir);

// Never fails: every step that fails contributes 0, 0.0 or false.
BetaSignals collect_beta_signals(const BetaSignalSources& sources);

// The folder the speed report is written to: $USERPROFILE/Downloads when set,
// else the user's XDG download folder, else ~/Downloads, else ".".
fs::path speed_report_folder();

// The program's own sources, the ones its other commands answer from: the
// autostart entry as get_autostart_status reads it, the metered flag of
// get_metered_connection_status, the speed report's folder.
BetaSignalSources beta_signal_sources();

}  // namespace brolt
