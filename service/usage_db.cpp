#include "service/usage_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "common/files.h"
#include "common/safe_folder.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_schema.h"
#include "service/usage_db_check.h"

namespace brolt {
namespace {

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  p += std::string(suffix);
  return p;
}

// The database's folder made when missing, never past a link another
// account owns: nothing is created, moved or opened where such a link leads.
Status reach_db_folder(const fs::path& path) {
  auto folder = open_safe_folder(path.has_parent_path() ? path.parent_path() : fs::path("."), /*make_missing=*/true);
  if (!folder) return fail(folder.error());
  return {};
}

}  // namespace

Result<Db> open_usage_db(const fs::path& path) {
  if (auto st = reach_db_folder(path); !st) return fail(fmt::format("Failed to open SQLite db: {}", st.error()));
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
// A lock held by another program is no such reason, nor a wrong companion
// or a second name: those cost the database nothing (own_db_names).
std::optional<std::string> unusable_db_reason(const fs::path& path) {
  if (SharedDbEntry e = inspect_shared_db_entry(path); e.kind == SharedDbEntry::Kind::Foreign) return e.problem;
  // Nor is the file opened past such an entry (planted since they were put right).
  if (!check_shared_db_files(path)) return std::nullopt;
  // Nor one behind a refused way to its folder: the fault is the way's, not the file's.
  auto resolved = resolve_shared_db_folder(path);
  if (!resolved) return std::nullopt;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(resolved->c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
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

// A companion SQLite must not open (a link, a FIFO, a folder) holds nothing
// of ours: it goes aside alone, never followed nor opened, and the database
// stays.
Status set_companion_aside(const fs::path& companion, const fs::path& db, const std::string& problem, Clock& clock) {
  const fs::path aside = with_suffix(companion, ".corrupt-" + utc_stamp(clock.unix_secs()));
  if (::rename(companion.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(fmt::format("cannot move {} aside: {}", companion.string(), std::strerror(errno)));
  }
  append_service_log(fmt::format("{} cannot be used ({}); moved aside as {}, keeping {}.",
                                 companion.filename().string(), problem, aside.filename().string(),
                                 db.filename().string()));
  return {};
}

// A name of our own beside `path` for a file about to take its place.
fs::path fresh_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return with_suffix(path, fmt::format(".new-{}-{}-{:x}", ::getpid(), counter++, std::random_device{}()));
}

// A file of the database's that has other names as well gets a copy of its
// bytes of its own under our name, so that SQLite's writes reach none of
// the other names: a companion (an administrator's `cp -al`), which may
// hold commits usage.db lacks, or usage.db with a journal to play back.
// Nothing in this process holds the database open meanwhile, so no
// descriptor closed here drops a lock of SQLite's.
Status copy_to_own_file(const fs::path& file, const std::string& problem) {
  int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0)
    return errno == ENOENT ? Status{} : fail(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(fmt::format("{} changed while it was copied", file.string()));
  }
  const fs::path tmp = fresh_name(file);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666);
  int err = out < 0 ? errno : 0;
  // Up to the size seen: a file cut short meanwhile is copied as far as it goes.
  for (off_t left = st.st_size; !err && left > 0;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
    if (n == 0) break;
    if (n < 0) err = errno;
    left -= n;
  }
  if (!err && (::fchmod(out, st.st_mode & 0666) != 0 || ::fsync(out) != 0)) err = errno;
  if (out >= 0) ::close(out);
  ::close(in);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    if (out >= 0) ::unlink(tmp.c_str());
    return fail(fmt::format("cannot copy {}: {}", file.string(), std::strerror(err)));
  }
  append_service_log(
      fmt::format("{} has other names ({}); its bytes were copied into a file of its own, and the "
                  "other names keep the old one.",
                  file.filename().string(), problem));
  return {};
}

// usage.db with other names as well (an administrator's `ln` or `cp -al`):
// its rows, with what its log holds, are copied through SQLite into a new
// file that takes our name alone; the other names keep the old file, which
// is only read. A damaged file is no copy's source: its damage comes back,
// and the file is set aside whole.
Result<std::optional<std::string>> copy_db_to_own_file(const fs::path& path, const std::string& problem) {
  const fs::path tmp = fresh_name(path);
  const auto damage = [](int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; };
  std::optional<std::string> damaged;
  std::string failure;
  bool rollback = false;
  {
    auto resolved = resolve_shared_db_folder(path);
    if (!resolved) return fail(fmt::format("cannot copy {}: {}", path.string(), resolved.error()));
    auto src = Db::open(*resolved, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
    if (!src) return fail(fmt::format("cannot copy {}: {}", path.string(), src.error()));
    // Its close copies nothing from the log into the old file.
    sqlite3_db_config(src->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)src->busy_timeout(kUsageDbBusyMs);
    if (auto found = src->find_damage()) return found;
    auto fd = open_shared_file(tmp, O_RDWR | O_CREAT | O_EXCL, 0664);
    if (!fd) return fail(fmt::format("cannot copy {}: {}", path.string(), fd.error().message));
    ::close(*fd);
    auto dst = Db::open(resolved->parent_path() / tmp.filename(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    sqlite3_backup* copy = dst ? sqlite3_backup_init(dst->raw(), "main", src->raw(), "main") : nullptr;
    if (!dst) {
      failure = dst.error();
    } else if (!copy) {
      failure = dst->errmsg();
    } else {
      (void)dst->busy_timeout(kUsageDbBusyMs);
      const int step = sqlite3_backup_step(copy, -1);
      const int done = sqlite3_backup_finish(copy);
      if (damage(step))
        damaged = sqlite3_errstr(step);
      else if ((step & 0xff) == SQLITE_READONLY && shared_db_entry_exists(with_suffix(path, "-journal")))
        rollback = true;
      else if (step != SQLITE_DONE)
        failure = sqlite3_errstr(step);
      else if (done != SQLITE_OK)
        failure = dst->errmsg();
    }
  }
  // A journal a writer left when it died mid-transaction must be played back
  // before the file reads right, which a read-only connection cannot do; no
  // writer holds the file then, so its bytes are copied as a companion's
  // are, and the open plays the journal back into our copy.
  if (rollback) {
    for (const char* suffix : {"", "-journal"}) ::unlink(with_suffix(tmp, suffix).c_str());
    if (auto st = copy_to_own_file(path, problem); !st) return fail(st.error());
    return std::optional<std::string>{};
  }
  // Our names of the old file's companions go before the new file takes its
  // name: a log or an index left there would be laid over a file it was not
  // written for. Until the rename, the second name keeps the desktop out.
  for (const char* suffix : kDbCompanionSuffixes) {
    if (damaged || !failure.empty()) break;
    if (::unlink(with_suffix(path, suffix).c_str()) != 0 && errno != ENOENT) failure = std::strerror(errno);
  }
  if (!damaged && failure.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) failure = std::strerror(errno);
  if (damaged || !failure.empty()) {
    for (const char* suffix : {"", "-journal"}) ::unlink(with_suffix(tmp, suffix).c_str());
    if (damaged) return damaged;
    return fail(fmt::format("cannot copy {}: {}", path.string(), failure));
  }
  append_service_log(
      fmt::format("{} has other names ({}); its rows were copied into a file of its own, and the "
                  "other names keep the old one.",
                  path.filename().string(), problem));
  return std::optional<std::string>{};
}

// What another account (or an administrator's backup) can do to the
// database's names costs the database nothing: a companion that is not a
// plain file goes aside alone, and a file with other names as well gets a
// copy of its own under our name. Returns the damage found in a file with
// other names, which is then set aside whole, as a usage.db that is itself
// a link or not a regular file is (by the open that refuses it). An error
// when a name could not be put right.
Result<std::optional<std::string>> own_db_names(const fs::path& path, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  const SharedDbEntry db = inspect_shared_db_entry(path);
  if (db.kind == Kind::Foreign) return std::optional<std::string>{};
  for (const char* suffix : kDbCompanionSuffixes) {
    const fs::path companion = with_suffix(path, suffix);
    const SharedDbEntry e = inspect_shared_db_entry(companion);
    Status st;
    if (e.kind == Kind::Foreign) st = set_companion_aside(companion, path, e.problem, clock);
    if (e.kind == Kind::MoreNames) st = copy_to_own_file(companion, e.problem);
    if (!st) return fail(st.error());
  }
  if (db.kind == Kind::MoreNames) return copy_db_to_own_file(path, db.problem);
  return std::optional<std::string>{};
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
  if (auto st = reach_db_folder(path); !st) return fail(st.error());
  auto own = own_db_names(path, clock);
  if (!own) {
    append_service_log(fmt::format("Database init failed: {}", own.error()));
    return fail(own.error());
  }
  std::optional<std::string> reason = *own;
  if (!reason) {
    auto db = open_usage_db(path);
    if (db) {
      // A damaged page deep in the file lets the open succeed: the pages every
      // statement passes through are read now, the rest beside the start's
      // first cycle sum (usage_db_check.h).
      reason = find_damage_at_open(*db);
      if (!reason) return with_loop_settings(std::move(db));
      *db = Db();
    } else {
      append_service_log(fmt::format("Database init failed: {}", db.error()));
      reason = unusable_db_reason(path);
      if (!reason) return fail(db.error());
    }
  }
  if (auto moved = move_aside(path, *reason, clock); !moved) return fail(moved.error());
  return with_loop_settings(open_usage_db(path));
}

Status replace_damaged_usage_db(Db& db, const fs::path& path, Clock& clock) {
  if (auto st = reach_db_folder(path); !st) return st;
  const std::string reason = db.damage_message();
  db = Db();  // closed before the file moves
  if (auto moved = move_aside(path, reason, clock); !moved) return moved;
  auto fresh = with_loop_settings(open_usage_db(path));
  if (!fresh) return fail(fresh.error());
  db = std::move(*fresh);
  return {};
}

}  // namespace brolt
