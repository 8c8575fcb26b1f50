// The tables both programs keep in usage.db. The service lays them down at
// every start; the desktop does so before its first write into a data folder
// the service has not set up yet. Every statement is harmless once applied.
#pragma once

#include <string>
#include <string_view>

namespace brolt {

// Every table the programs keep in usage.db, SQLite's counters included:
// the checks for damage read these and nothing else of the file.
inline constexpr const char* kUsageDbTables[] = {"usage_events",
                                                 "system_info",
                                                 "ping_samples",
                                                 "throughput_samples",
                                                 "speed_test_results",
                                                 "data_savings_ledger",
                                                 "quota_alert_history",
                                                 "outage_reports_history",
                                                 "pruned_usage",
                                                 "pruned_usage_days",
                                                 "pruned_usage_hours",
                                                 "retention_clock",
                                                 "carried_from",
                                                 "usage_rows_mark",
                                                 "uncarried_usage_minutes",
                                                 "uncarried_usage_hours",
                                                 "carried_usage_hours",
                                                 "sqlite_sequence"};

// The names, as the file spells them, of the tables of kUsageDbTables but
// `except` that a file holds, in order: a table another account added is
// read by neither program.
inline std::string usage_db_tables_query(std::string_view except = {}) {
  std::string list;
  for (std::string_view name : kUsageDbTables)
    if (name != except) list += (list.empty() ? "'" : ", '") + std::string(name) + "'";
  return "SELECT name FROM sqlite_schema WHERE type = 'table' AND name IN (" + list + ") ORDER BY name;";
}

inline constexpr const char* kUsageSchemaSql = R"sql(
CREATE TABLE IF NOT EXISTS usage_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    process_name TEXT NOT NULL,
    bytes_sent INTEGER NOT NULL,
    bytes_received INTEGER NOT NULL,
    recorded_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_events_recorded_at ON usage_events(recorded_at);
CREATE INDEX IF NOT EXISTS idx_usage_events_process ON usage_events(process_name);
CREATE INDEX IF NOT EXISTS idx_usage_events_rec_proc ON usage_events(recorded_at, process_name);
CREATE TABLE IF NOT EXISTS system_info (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ping_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ping_ms INTEGER NOT NULL,
    jitter_ms INTEGER NOT NULL,
    recorded_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ping_samples_recorded_at ON ping_samples(recorded_at);
CREATE TABLE IF NOT EXISTS throughput_samples (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    throughput_kbps REAL NOT NULL,
    recorded_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_throughput_samples_recorded_at ON throughput_samples(recorded_at);
CREATE TABLE IF NOT EXISTS speed_test_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    download_mbps REAL NOT NULL,
    upload_mbps REAL,
    ping_ms INTEGER NOT NULL,
    jitter_ms INTEGER NOT NULL,
    throttle_status TEXT NOT NULL,
    recorded_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_speed_test_results_recorded_at ON speed_test_results(recorded_at);
CREATE TABLE IF NOT EXISTS data_savings_ledger (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_type TEXT NOT NULL,
    target_name TEXT NOT NULL,
    recorded_at INTEGER NOT NULL,
    estimated_bytes INTEGER NOT NULL,
    is_estimate INTEGER DEFAULT 1
);
CREATE INDEX IF NOT EXISTS idx_data_savings_ledger_recorded_at ON data_savings_ledger(recorded_at);
)sql";

// The desktop's own additions; each statement is harmless once applied (the
// column's fails once it is there).
inline constexpr const char* kRecProcIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_usage_events_rec_proc ON usage_events(recorded_at, process_name);";
inline constexpr const char* kSpeedSourceColumnSql =
    "ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';";
inline constexpr const char* kQuotaAlertHistorySql =
    "CREATE TABLE IF NOT EXISTS quota_alert_history ("
    "cycle_start_ts INTEGER PRIMARY KEY, "
    "notified_80 INTEGER DEFAULT 0, "
    "notified_90 INTEGER DEFAULT 0);";
inline constexpr const char* kDataSavingsLedgerSql =
    "CREATE TABLE IF NOT EXISTS data_savings_ledger ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "source_type TEXT NOT NULL, "
    "target_name TEXT NOT NULL, "
    "recorded_at INTEGER NOT NULL, "
    "estimated_bytes INTEGER NOT NULL, "
    "is_estimate INTEGER DEFAULT 1);";

// The ping samples' VPN flag, which the latency burst adds to older files.
inline constexpr const char* kPingVpnColumnSql =
    "ALTER TABLE ping_samples ADD COLUMN is_vpn INTEGER NOT NULL DEFAULT 0;";

}  // namespace brolt
