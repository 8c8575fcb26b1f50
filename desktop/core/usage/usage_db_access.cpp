#include "desktop/core/usage/usage_db_access.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/paths.h"
#include "desktop/core/usage/usage_db_setup.h"

namespace brolt {
namespace {

constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

bool entry_exists(const fs::path& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

Result<Db> open_with(const fs::path& path, int flags) {
  auto db = Db::open(path, flags);
  if (!db) return db;
  sqlite3_extended_result_codes(db->raw(), 1);
  (void)db->busy_timeout(5000);
  return db;
}

}  // namespace

bool usage_db_exists() { return entry_exists(usage_db_path()); }

Result<Db> open_usage_db_readonly() {
  fs::path path = usage_db_path();
  if (!entry_exists(path)) return fail("Database file not found at " + path.string());
  auto db = open_with(path, kReadOnlyFlags);
  if (!db) return fail("Failed to open DB read-only: " + db.error());
  if (auto holds = holds_usage_tables(*db); holds && !*holds) return empty_usage_db();
  return db;
}

Result<Db> open_usage_db_readwrite() { return open_usage_db_readwrite(usage_db_path()); }

Result<Db> open_usage_db_readwrite(const fs::path& path) {
  create_usage_db_file(path);
  auto db = open_with(path, kReadWriteFlags & ~SQLITE_OPEN_CREATE);
  if (db) (void)lay_down_usage_tables(*db);
  return db;
}

void usage_db_maintenance(const CutoffDecider& decide_cutoff) {
  fs::path path = usage_db_path();
  if (!entry_exists(path)) return;
  // The entry may have gone since; the open must not create a new database.
  auto db = open_with(path, kReadWriteFlags & ~SQLITE_OPEN_CREATE);
  if (!db || db->find_damage()) return;
  (void)db->busy_timeout(2000);
  // Damage past the check's reach (a large file) that a statement meets
  // undoes the whole upkeep.
  auto tx = Transaction::begin(*db, /*immediate=*/true);
  if (!tx) return;
  (void)db->exec(kRecProcIndexSql);
  (void)db->exec(kSpeedSourceColumnSql);
  // The cut-off is a number computed here, so it is written into the text;
  // the batch stops at its first failure.
  if (auto cutoff = decide_cutoff(*db)) {
    (void)db->exec(
        fmt::format("DELETE FROM usage_events WHERE recorded_at < {0};"
                    "DELETE FROM ping_samples WHERE recorded_at < {0};"
                    "DELETE FROM throughput_samples WHERE recorded_at < {0};",
                    *cutoff));
  }
  if (!db->damaged()) (void)tx->commit();
}

}  // namespace brolt
