#include "service/usage_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "common/files.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_schema.h"

namespace brolt {
namespace {

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  p += std::string(suffix);
  return p;
}

}  // namespace

Result<Db> open_usage_db(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (auto st = check_shared_db_files(path); !st) return fail(fmt::format("Failed to open SQLite db: {}", st.error()));
  // Created here rather than by SQLite (0644): the group of desktop users
  // keeps its write right under the folder's default ACL, and the companion
  // files SQLite makes take this file's mode.
  if (auto fd = open_shared_file(path, O_RDWR | O_CREAT | O_EXCL, 0664)) ::close(*fd);

  auto db = open_shared_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return fail(fmt::format("Failed to open SQLite db: {}", db.error()));

  // The busy timeout goes first: a desktop holding a lock at that moment
  // makes the journal-mode query wait for its read, and the switch itself is
  // tried again for as long.
  if (auto st = db->busy_timeout(kUsageDbBusyMs); !st)
    return fail(fmt::format("Failed to set busy timeout: {}", st.error()));

  auto mode = switch_to_wal(*db, std::chrono::milliseconds(kUsageDbBusyMs));
  if (!mode) return fail(fmt::format("Failed to set WAL mode: {}", mode.error()));
  append_service_log(fmt::format("SQLite database initialized. journal_mode={}", *mode));

  if (auto st = db->exec(kUsageSchemaSql); !st) return fail(fmt::format("Failed to create schema: {}", st.error()));
  if (auto st = ensure_retention_clock_table(*db); !st)
    return fail(fmt::format("Failed to create schema: {}", st.error()));
  return std::move(*db);
}

Result<RetentionPass> begin_retention_pass(Db& db, Clock& clock, uint32_t cycle_day) {
  auto tx = Transaction::begin(db, /*immediate=*/true);
  if (!tx) return fail(tx.error());
  auto pass = record_retention_pass(db, clock, cycle_day);
  if (!pass) return pass;
  if (auto st = tx->commit(); !st) return fail(st.error());
  return pass;
}

Result<std::vector<std::string>> prune_retention(Db& db, Clock& clock, uint32_t cycle_day) {
  auto pass = begin_retention_pass(db, clock, cycle_day);
  if (!pass) return fail(pass.error());
  auto deleted = prune_before(db, pass->cutoff);
  if (!deleted) return fail(deleted.error());
  return retention_done_lines(*pass, *deleted, RetentionReporter::Verb);
}

namespace {

// Why the file at `path` cannot serve as the database, when that is so: not
// a plain file, or not SQLite (random bytes, a damaged header or schema).
// A lock held by another program is no such reason.
std::optional<std::string> unusable_db_reason(const fs::path& path) {
  if (auto st = check_shared_db_files(path); !st) return st.error();
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(resolve_shared_db_folder(path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  std::optional<std::string> reason;
  if (rc == SQLITE_OK) rc = sqlite3_exec(raw, "PRAGMA quick_check(1)", nullptr, nullptr, nullptr);
  if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT)
    reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
  if (raw) sqlite3_close_v2(raw);
  return reason;
}

// By the date library: libc's gmtime_r reads the machine's zone file first.
std::string utc_stamp(int64_t unix) {
  return date::format("%Y%m%dT%H%M%SZ", date::sys_seconds{std::chrono::seconds{unix}});
}

// The flush's commit only appends to the write-ahead log: a checkpoint
// between passes (LoopCheckpoints) syncs it and copies it into the file. A
// checkpoint or a sync inside the commit is what made a flush slow now and
// then. The size limit cuts the log file back when the log starts over: it
// would otherwise keep the size of the biggest log it held (a renewal's
// retention), also after the stop while the desktop has the database open.
Result<Db> with_loop_settings(Result<Db> db) {
  if (db)
    (void)db->exec(fmt::format("PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit={};",
                               kUsageWalLimitBytes));
  return db;
}

// Keeps the file for a look later, with its companions under matching names,
// so that a new database can start in its place.
Status move_aside(const fs::path& path, const std::string& reason, Clock& clock) {
  const fs::path aside = with_suffix(path, ".corrupt-" + utc_stamp(clock.unix_secs()));
  if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("cannot move {} aside: {}", path.string(), std::strerror(errno)));
  for (const char* suffix : kDbCompanionSuffixes) {
    fs::path from = with_suffix(path, suffix);
    fs::path to = with_suffix(aside, suffix);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) ::unlink(from.c_str());
  }
  append_service_log(fmt::format("{} cannot be used ({}); moved aside as {}, starting a new database.",
                                 path.filename().string(), reason, aside.filename().string()));
  return {};
}

}  // namespace

Status checkpoint_usage_db(Db& db) { return db.exec("PRAGMA wal_checkpoint(PASSIVE);"); }

int LoopCheckpoints::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto* c = static_cast<LoopCheckpoints*>(self);
  c->log_pages_ = pages;
  if (!c->own_commit_ && !c->first_write_) c->first_write_ = c->clock_.mono();
  return SQLITE_OK;
}

void LoopCheckpoints::watch(Db& db) {
  log_pages_ = 0;
  first_write_.reset();
  last_try_.reset();
  // Replaces SQLite's own checkpoint inside a commit (off on this connection).
  if (db) sqlite3_wal_hook(db.raw(), &LoopCheckpoints::on_commit, this);
}

bool LoopCheckpoints::step(Db& db) {
  // A full log is tried again without a new write too: a reader in the log
  // at the empty commit kept it from starting over.
  if (!db || (!first_write_ && !full())) return false;
  const MonoTime now = clock_.mono();
  // After a try a reader kept from the whole log, the next comes later, or
  // once the log has grown by as much again (the retention's batches).
  if (last_try_ && now - *last_try_ < (full() ? limits_.full_retry : limits_.retry) &&
      log_pages_ - pages_at_try_ < limits_.log_pages)
    return false;
  const bool due =
      full() || log_pages_ >= limits_.log_pages || (first_write_ && now - *first_write_ >= limits_.max_age);
  if (!due) return false;
  last_try_ = now;
  pages_at_try_ = log_pages_;
  auto st = db.prepare("PRAGMA wal_checkpoint(PASSIVE);");
  if (!st) return true;
  auto row = st->step();
  if (!row || !*row) return true;
  const bool busy = st->col_int64(0) != 0;
  const int64_t log = st->col_int64(1), copied = st->col_int64(2);
  st = Stmt();
  // A reader of an older state keeps the rest of the log: tried again later.
  if (busy || copied < log) return true;
  first_write_.reset();
  if (log > 0) start_log_over(db);
  // A log that started over is tried again by its size alone; a full one
  // (a reader in it at the empty commit) in a second.
  if (!full()) last_try_.reset();
  return true;
}

// The empty commit after a checkpoint that took the whole log takes the new
// header's sync here, not in a flush.
void LoopCheckpoints::start_log_over(Db& db) {
  own_commit_ = true;
  start_usage_log_over(db, kUsageDbBusyMs);
  own_commit_ = false;
}

Result<Db> open_loop_usage_db(const fs::path& path, Clock& clock) {
  auto db = open_usage_db(path);
  std::optional<std::string> reason;
  if (db) {
    // A damaged page deep in the file lets the open succeed.
    reason = db->find_damage();
    if (!reason) return with_loop_settings(std::move(db));
    *db = Db();
  } else {
    append_service_log(fmt::format("Database init failed: {}", db.error()));
    reason = unusable_db_reason(path);
    if (!reason) return fail(db.error());
  }
  if (auto moved = move_aside(path, *reason, clock); !moved) return fail(moved.error());
  return with_loop_settings(open_usage_db(path));
}

Status replace_damaged_usage_db(Db& db, const fs::path& path, Clock& clock) {
  const std::string reason = db.damage_message();
  db = Db();  // closed before the file moves
  if (auto moved = move_aside(path, reason, clock); !moved) return moved;
  auto fresh = with_loop_settings(open_usage_db(path));
  if (!fresh) return fail(fresh.error());
  db = std::move(*fresh);
  return {};
}

}  // namespace brolt
