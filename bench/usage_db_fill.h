// A big usage.db for a benchmark, made once and kept: the service's own
// schema, the rows inserted in one transaction without a journal and the
// indexes built after them, then switched to WAL as the service keeps the
// file. Made under a partial name and renamed, so a run cut short leaves
// nothing that passes for a whole file.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "common/sqlite.h"
#include "service/usage_db.h"

namespace brolt::bench {

// `fill` inserts through `insert` (process_name, bytes_sent,
// bytes_received, recorded_at) and whatever else it likes through `db`,
// inside the transaction; it answers how many usage rows it made.
inline std::filesystem::path make_usage_db(const std::filesystem::path& path,
                                           const std::function<long long(Stmt& insert, Db& db)>& fill) {
  namespace fs = std::filesystem;
  if (fs::exists(path)) return path;
  const auto t0 = std::chrono::steady_clock::now();
  fs::create_directories(path.parent_path());
  const fs::path partial = path.parent_path() / "partial.db";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(partial.string() + suffix, ec);
  if (auto made = open_usage_db(partial); !made) throw std::runtime_error(made.error());
  auto db = Db::open(partial, SQLITE_OPEN_READWRITE);
  if (!db) throw std::runtime_error(db.error());
  // The cache and the index builds' sorting stay within the heap limit every
  // connection of the process shares (kDbHeapLimitBytes).
  (void)db->exec(
      "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-65536;"
      "DROP INDEX idx_usage_events_recorded_at; DROP INDEX idx_usage_events_process;"
      "DROP INDEX idx_usage_events_rec_proc; BEGIN;");
  auto insert = db->prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) throw std::runtime_error(insert.error());
  const long long rows = fill(*insert, *db);
  *insert = Stmt();
  std::fprintf(stderr, "\nbuilding indexes\n");
  if (auto st = db->exec("CREATE INDEX idx_usage_events_recorded_at ON usage_events(recorded_at);"
                         "CREATE INDEX idx_usage_events_process ON usage_events(process_name);"
                         "CREATE INDEX idx_usage_events_rec_proc ON usage_events(recorded_at, process_name);"
                         "COMMIT; PRAGMA journal_mode=WAL;");
      !st)
    throw std::runtime_error("cannot build the indexes: " + st.error());
  *db = Db();
  fs::rename(partial, path);
  std::printf("generated %lld rows in %.0f s\n", rows,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return path;
}

}  // namespace brolt::bench
