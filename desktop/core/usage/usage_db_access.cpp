#include "desktop/core/usage/usage_db_access.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/shared_db.h"
#include "common/usage_retention.h"
#include "desktop/core/usage/usage_db_setup.h"

namespace brolt {
namespace {

constexpr int kTrimBusyMs = 2000;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kReadWriteFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// Only a file, or a folder on its way, that is missing holds no database
// yet. A way the walk refuses (a member's link in place of the data folder)
// is no answer: the open that follows fails with the reason, where "nothing
// recorded yet" would read as no traffic.
bool entry_exists(const fs::path& path) {
  int err = 0;
  auto place = reach_shared_db(path, false, &err);
  if (place) return shared_db_entry_exists(*place);
  return err != ENOENT;
}

// Any account of the users' group can plant a link, a FIFO or a folder at
// the path: such a file is refused, never read nor written. A log removed
// or replaced while another program has the database open (a reader of an
// older state) leaves an index that describes a log no longer at its name:
// no connection reads or writes through it until the service puts it right
// (within a pass). The open waits for that, kMovedLogWait at most. Damage
// any statement of the connection meets leaves the service's mark: its
// loop reads only new rows, and would meet the damage only in its hourly
// round.
Result<Db> open_with(const SharedDbPlace& place, int flags) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until = Steady::now() + kMovedLogWait;
  for (std::chrono::milliseconds pause{20};; pause = std::min(pause * 2, std::chrono::milliseconds(250))) {
    auto db = open_shared_db(place, flags);
    if (!db) return db;
    mark_damage_when_seen(*db, place);
    sqlite3_extended_result_codes(db->raw(), 1);
    (void)db->busy_timeout(kDesktopDbBusyMs);
    db->bound_checks(kDesktopCheckBound);
    // The first read opens the log and maps the index.
    (void)db->query_int64("PRAGMA schema_version");
    if (!shared_db_log_moved(*db)) return db;
    if (Steady::now() >= until)
      return fail(
          fmt::format("{} is not the log the database's index describes: it was removed or replaced while a "
                      "program had the database open, and is not put right yet",
                      place.shown_with("-wal").string()));
    *db = Db();
    std::this_thread::sleep_for(pause);
  }
}

Result<Db> open_with(const fs::path& path, int flags) {
  auto place = reach_shared_db(path);
  if (!place) return fail(place.error());
  return open_with(*place, flags);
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
  // No file is made where a link another account owns leads, and the open
  // goes to the folder the file was made in.
  auto place = reach_shared_db(path);
  if (!place) return fail(place.error());
  create_usage_db_file(*place);
  auto db = open_with(*place, kReadWriteFlags & ~SQLITE_OPEN_CREATE);
  if (db) (void)lay_down_usage_tables(*db);
  return db;
}

Status reopen_if_moved(Db& db, const fs::path& path) {
  if (!db || !(shared_db_moved(db) || shared_db_log_moved(db))) return {};
  auto fresh = open_usage_db_readwrite(path);
  if (!fresh) return fail(fresh.error());
  db = std::move(*fresh);
  return {};
}

Status write_to_current_file(Db& db, const fs::path& path, const std::function<Status(Db&)>& write) {
  if (auto st = reopen_if_moved(db, path); !st) return st;
  auto st = write(db);
  if (st || !commit_refused_for_names(db)) return st;
  auto fresh = open_usage_db_readwrite(path);
  if (!fresh) return fail(fresh.error());
  db = std::move(*fresh);
  return write(db);
}

std::optional<RetentionRun> usage_db_upkeep(const CutoffDecider& decide_cutoff) {
  fs::path path = usage_db_path();
  if (!entry_exists(path)) return std::nullopt;
  // The entry may have gone since; the open must not create a new database.
  auto db = open_with(path, kReadWriteFlags & ~SQLITE_OPEN_CREATE);
  if (!db || db->find_damage()) return std::nullopt;
  (void)db->busy_timeout(kTrimBusyMs);
  // Damage past the check's reach (a large file) that a statement meets
  // undoes the whole upkeep; the first batch reads where the trim starts.
  StatementBound bound(*db, kDesktopCheckBound);
  auto tx = Transaction::begin(*db, /*immediate=*/true);
  if (!tx) return std::nullopt;
  const MonoTime locked = MonoClock::now();
  (void)db->exec(kRecProcIndexSql);
  (void)db->exec(kSpeedSourceColumnSql);
  std::optional<RetentionRun> run;
  if (auto cutoff = decide_cutoff(*db)) {
    run.emplace(*cutoff);
    // Its time counts from the lock: the pass came first.
    if (!run->step(*db, kRetentionBatchRows, locked)) return std::nullopt;
  }
  if (db->damaged() || bound.ran_out() || !tx->commit()) return std::nullopt;
  return run;
}

void usage_db_trim(RetentionRun& run, Clock& clock, const std::atomic<bool>* stop) {
  fs::path path = usage_db_path();
  if (!entry_exists(path)) return;
  const auto open_for_trim = [&] {
    auto db = open_with(path, kReadWriteFlags & ~SQLITE_OPEN_CREATE);
    if (!db) return db;
    (void)db->busy_timeout(kTrimBusyMs);
    // Old rows need no sync at each commit: the checkpoint after each batch
    // syncs them, and the next batch starts the log over, cut back to the
    // limit.
    (void)db->exec(fmt::format("PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit={};", kUsageWalLimitBytes));
    return db;
  };
  auto db = open_for_trim();
  if (!db) return;
  // Frames in the log after a passive checkpoint, and how many it took.
  const auto checkpoint = [&] {
    int log = 0, taken = 0;
    sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &taken);
    return std::pair{log, taken};
  };
  const auto stopped = [&] { return stop && stop->load(); };
  while (!stopped()) {
    // The service may have put the file's names right since the last batch:
    // the batches go on in the file at the path.
    if (shared_db_moved(*db) || shared_db_log_moved(*db)) {
      auto fresh = open_for_trim();
      if (!fresh) return;
      *db = std::move(*fresh);
    }
    Result<bool> more = false;
    {
      StatementBound bound(*db, kDesktopCheckBound);
      more = run.step(*db, kRetentionBatchRows);
    }
    if (!more || db->damaged()) return;
    auto [log, taken] = checkpoint();
    if (!*more) return;
    clock.sleep(kTrimRest);
    // A full log takes no more batches until it has started over: a reader
    // of an older state keeps the checkpoint from taking all of it, or is
    // still in it at the commit that would start it over.
    while (log >= kUsageWalLimitBytes / kUsagePageBytes && !stopped()) {
      if (taken == log) start_usage_log_over(*db, kTrimBusyMs);
      std::tie(log, taken) = checkpoint();
      if (log >= kUsageWalLimitBytes / kUsagePageBytes) clock.sleep(kTrimRest);
    }
  }
}

void usage_db_maintenance(const CutoffDecider& decide_cutoff, Clock& clock) {
  if (auto run = usage_db_upkeep(decide_cutoff)) usage_db_trim(*run, clock);
}

}  // namespace brolt
