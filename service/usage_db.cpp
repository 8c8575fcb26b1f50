#include "service/usage_db.h"

#include <fmt/format.h>

#include "common/service_log.h"

namespace brolt {
namespace {

constexpr const char* kBaseSchema = R"sql(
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

}  // namespace

Result<Db> open_usage_db(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  // The folder is writable by desktop users, so a link in place of the file is refused.
  auto db = Db::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!db) return fail(fmt::format("Failed to open SQLite db: {}", db.error()));

  // The busy timeout goes first: a desktop holding a lock at that moment must
  // make the journal-mode query wait, not fail the whole start.
  if (auto st = db->busy_timeout(5000); !st) return fail(fmt::format("Failed to set busy timeout: {}", st.error()));

  auto mode_stmt = db->prepare("PRAGMA journal_mode=WAL;");
  if (!mode_stmt) return fail(fmt::format("Failed to set WAL mode: {}", mode_stmt.error()));
  auto row = mode_stmt->step();
  if (!row) return fail(fmt::format("Failed to set WAL mode: {}", row.error()));
  if (!*row) return fail("Failed to set WAL mode: Query returned no rows");
  std::string mode = mode_stmt->col_text(0);
  mode_stmt = Stmt();
  append_service_log(fmt::format("SQLite database initialized. journal_mode={}", mode));

  if (auto st = db->exec(kBaseSchema); !st) return fail(fmt::format("Failed to create schema: {}", st.error()));
  return std::move(*db);
}

int64_t retention_cutoff(int64_t now_unix, std::optional<int64_t> cycle_start_unix) {
  int64_t cutoff = (now_unix < 0 ? 0 : now_unix) - kRetentionSeconds;
  if (cycle_start_unix && *cycle_start_unix < cutoff) cutoff = *cycle_start_unix;
  return cutoff;
}

Status prune_before(Db& db, int64_t cutoff) {
  // The cut-off is a number the program computes, so it is written into the text.
  std::string sql = fmt::format(
      "DELETE FROM usage_events WHERE recorded_at < {0};\n"
      "                         DELETE FROM ping_samples WHERE recorded_at < {0};\n"
      "                         DELETE FROM throughput_samples WHERE recorded_at < {0};",
      cutoff);
  return db.exec(sql);
}

}  // namespace brolt
