/*
 * Gathers the checklist's facts from the usage database, two callbacks and the folder that holds
 * speed reports. collect_beta_signals asks them one after another, and a failure in one leaves the
 * answers of the others as they are. The callbacks run only at that point, so building the sources
 * costs no autostart or network query, and a caller can pass sources of its own.
 */
#include "desktop/core/usage/beta_signals.h"

#include <fstream>

#include "common/text.h"
#include "desktop/core/network/metered_connection.h"
#include "desktop/core/network/network_tools.h"
#include "desktop/core/shell_support/autostart_switch.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/autostart.h"
#include "platform/registry.h"
#include "platform/user_dirs.h"

namespace brolt {
namespace {

// A failed query reads the same as a count of zero.
int64_t count_or_zero(Db& db, const char* sql) {
  auto v = db.query_int64(sql);
  return v ? *v : 0;
}

double hours_or_zero(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return 0.0;
  auto row = st->step();
  // A failed step and a result without rows both end here, before any column is read.
  if (!row || !*row) return 0.0;
  return st->col_double(0);
}

}  // namespace

fs::path speed_report_folder() {
  if (auto profile = env_text("USERPROFILE")) return fs::path(*profile) / "Downloads";
  // An empty HOME counts as unset and skips the XDG lookup too, which leaves ".".
  if (auto home = env_text("HOME"); home && !home->empty()) {
    if (auto xdg = xdg_download_dir()) return *xdg;
    return fs::path(*home) / "Downloads";
  }
  return ".";
}

BetaSignalSources beta_signal_sources() {
  BetaSignalSources s;
  s.autostart_active = []() -> Result<bool> { return read_autostart_state(*make_autostart_store()); };
  s.metered_active = []() -> Result<bool> {
    // Kept in a local so that the registry outlives the tools built from it.
    auto registry = make_system_registry();
    return read_metered_connection_status(*make_system_network_tools(*registry)).is_metered;
  };
  s.downloads_dir = speed_report_folder();
  return s;
}

bool speed_report_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  static constexpr std::string_view kPrefix = "Brolt_Speed_Report_";
  static constexpr std::string_view kSuffix = ".html";
  // increment(ec) reports a read error through ec, where ++ would throw.
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    if (!valid_utf8(name)) continue;
    // The shortest match is 19 characters of prefix plus 5 of suffix, with nothing between them.
    if (name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix))
      return true;
  }
  return false;
}

BetaSignals collect_beta_signals(const BetaSignalSources& sources) {
  BetaSignals s;
  if (auto db = open_usage_db_readonly()) {
    // The usage table is the large one: its count comes from the roll-up.
    auto usage_rows = usage_row_count_from(*db);
    s.usage_events_count = usage_rows ? *usage_rows : 0;
    // Two index probes give the same span as MAX - MIN over the whole index,
    // without walking it.
    s.telemetry_span_hours =
        hours_or_zero(*db,
                      "SELECT CAST(COALESCE((SELECT MAX(recorded_at) FROM usage_events WHERE recorded_at > 0) - "
                      "(SELECT MIN(recorded_at) FROM usage_events WHERE recorded_at > 0), 0) AS REAL) / 3600.0;");
    // Stamps of zero or below are left out, as they would stretch the span. Stamps 3600 and 12600
    // give 9000 / 3600.0 = 2.5 hours; with no rows both probes are NULL and COALESCE makes the
    // span 0.
    s.ping_samples_span_hours =
        hours_or_zero(*db,
                      "SELECT CAST(COALESCE((SELECT MAX(recorded_at) FROM ping_samples WHERE recorded_at > 0) - "
                      "(SELECT MIN(recorded_at) FROM ping_samples WHERE recorded_at > 0), 0) AS REAL) / 3600.0;");
    s.ping_samples_count = count_or_zero(*db, "SELECT COUNT(*) FROM ping_samples;");
    s.speed_test_results_count = count_or_zero(*db, "SELECT COUNT(*) FROM speed_test_results;");
    s.data_savings_count = count_or_zero(*db, "SELECT COUNT(*) FROM data_savings_ledger;");
    s.quota_alert_count = count_or_zero(*db, "SELECT COUNT(*) FROM quota_alert_history;");
  }
  if (sources.autostart_active) {
    auto r = sources.autostart_active();
    // True only when the call succeeded and its answer was true.
    s.autostart_active = r && *r;
  }
  if (sources.metered_active) {
    auto r = sources.metered_active();
    s.metered_mode_active = r && *r;
  }
  s.speed_report_generated = speed_report_in(sources.downloads_dir);
  s.vpn_detected = false;
  s.log_shipping_active = true;
  return s;
}

}  // namespace brolt
