#include "service/usage_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/folder_vfs.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_schema.h"
#include "service/usage_db_aside.h"
#include "service/usage_db_check.h"
#include "service/usage_db_fresh.h"
#include "service/usage_db_names.h"
#include "service/usage_db_salvage.h"

namespace brolt {
namespace {

// The database's folder, made when missing, never past a link another
// account owns: nothing is created, moved or opened where such a link leads.
Result<SharedDbPlace> reach_db(const fs::path& path) { return reach_shared_db(path, /*make_missing=*/true); }

// `damage`, when given, takes what a statement of the open found damaged
// (SQLITE_CORRUPT, SQLITE_NOTADB) when that made it fail, or what the file's
// own tables refused of our definitions (a table of ours of another shape,
// which no later start changes); `refused`, whether
// an entry at the database's names was refused (check_shared_db_files,
// check_shared_db_readers, or SQLite's open of a file there); `indexes_made`,
// whether the open made an index of usage_events the file lacked;
// `mark_damage`, whether damage its statements meet leaves the loop's mark.
Result<Db> open_usage_db_at(const SharedDbPlace& place, std::optional<std::string>* damage = nullptr,
                            bool* refused = nullptr, bool* indexes_made = nullptr, bool mark_damage = false) {
  const auto refusal = [&](const std::string& error) {
    if (refused) *refused = true;
    return fail(fmt::format("Failed to open SQLite db: {}", error));
  };
  if (auto st = check_shared_db_files(place); !st) return refusal(st.error());
  // Created here rather than by SQLite (0644): the group of desktop users
  // keeps its write right under the folder's default ACL, and the companion
  // files SQLite makes take this file's mode.
  if (auto fd = open_shared_file_at(place.fd(), place.shown, O_RDWR | O_CREAT | O_EXCL, 0664)) ::close(*fd);

  auto db = open_shared_db(place, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (db && mark_damage) mark_damage_when_seen(*db, place);
  if (!db) {
    // A file there that SQLite could not open is refused; without one, the
    // folder is what failed.
    if (shared_db_entry_exists(place)) return refusal(db.error());
    return fail(fmt::format("Failed to open SQLite db: {}", db.error()));
  }
  const auto failed = [&](std::string_view what, const std::string& error) {
    if (damage && db->damaged()) *damage = db->damage_message();
    // Its names changed under the open (renamed or planted meanwhile): the
    // commit check refused, or a file at them could not be opened, or only
    // read-only (SQLite's fallback after a refused read-write open).
    const int code = sqlite3_errcode(db->raw()) & 0xff;
    if (refused &&
        (commit_refused_for_names(*db) || shared_db_moved(*db) || code == SQLITE_CANTOPEN || code == SQLITE_READONLY))
      *refused = true;
    return fail(fmt::format("{}: {}", what, error));
  };

  // The busy timeout goes first: a desktop holding a lock at that moment
  // makes the journal-mode query wait for its read, and the switch itself is
  // tried again for as long.
  if (auto st = db->busy_timeout(kUsageDbBusyMs); !st) return failed("Failed to set busy timeout", st.error());

  auto mode = switch_to_wal(*db, std::chrono::milliseconds(kUsageDbBusyMs));
  if (!mode) return failed("Failed to set WAL mode", mode.error());
  append_service_log(fmt::format("SQLite database initialized. journal_mode={}", *mode));

  // An index made here reads the whole table: a damaged page fails it.
  const auto indexes = [&] {
    return db->query_int64(
        "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name IN ('idx_usage_events_recorded_at', "
        "'idx_usage_events_process', 'idx_usage_events_rec_proc');");
  };
  const auto schema_failed = [&](const std::string& error) {
    if (damage && (sqlite3_errcode(db->raw()) & 0xff) == SQLITE_ERROR) *damage = error;
    return failed("Failed to create schema", error);
  };
  const auto before = indexes();
  if (auto st = db->exec(kUsageSchemaSql); !st) return schema_failed(st.error());
  if (indexes_made) *indexes_made = !before || !indexes() || *indexes() != *before;
  if (auto st = ensure_retention_clock_table(*db); !st) return schema_failed(st.error());
  return std::move(*db);
}

// Why the file cannot serve as the database, when that is so: not a plain
// file, or not SQLite (random bytes, a damaged header or schema), or a
// damaged page anywhere (any finding of a quick check but "ok"). A lock
// held by another program is no such reason, nor a wrong companion or a
// second name: those cost the database nothing (own_db_names).
std::optional<std::string> unusable_db_reason(const SharedDbPlace& place) {
  if (SharedDbEntry e = inspect_shared_db_entry(place); e.kind == SharedDbEntry::Kind::Foreign) return e.problem;
  // Nor is the file opened past such an entry (planted since they were put right).
  auto db = open_shared_db(place, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::nullopt;
  return db->find_damage_anywhere();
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

}  // namespace

Result<Db> open_usage_db(const fs::path& path) {
  auto place = reach_db(path);
  if (!place) return fail(fmt::format("Failed to open SQLite db: {}", place.error()));
  return open_usage_db_at(*place);
}

Result<Db> open_verb_usage_db(const fs::path& path) {
  auto place = reach_db(path);
  if (!place) return fail(fmt::format("Failed to open SQLite db: {}", place.error()));
  return open_usage_db_at(*place, nullptr, nullptr, nullptr, /*mark_damage=*/true);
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
  // A log no longer at its name is the names' step's to put right: taking
  // all of it here would let another program start a new one there that
  // this connection cannot read.
  if (shared_db_log_moved(db)) return false;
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

Result<Db> open_loop_usage_db(const fs::path& path, Clock& clock, bool* names_failed) {
  if (names_failed) *names_failed = false;
  auto reached = reach_db(path);
  if (!reached) return fail(reached.error());
  const SharedDbPlace& place = *reached;
  // What its owner kept from the group goes aside with its companions, and
  // nothing of it is carried into the new file.
  const std::optional<std::string> unread = unshared_db_entry(place);
  std::optional<std::string> reason = unread ? std::optional(set_aside_unread(*unread)) : std::nullopt;
  if (!reason) {
    auto own = own_db_names(place, clock);
    if (!own) {
      // The loop says why, once: it tries again at each flush.
      if (names_failed) *names_failed = true;
      return fail(own.error());
    }
    reason = *own;
  }
  if (!reason) {
    std::optional<std::string> damage;
    bool refused = false, indexes_made = false;
    auto db = open_usage_db_at(place, &damage, &refused, &indexes_made);
    if (db) {
      // A damaged page deep in the file lets the open succeed: the pages every
      // statement passes through are read now, the rest beside the start's
      // first cycle sum (usage_db_check.h).
      bool ran_out = false;
      reason = find_damage_at_open(*db, &ran_out);
      // An index made just now lists the rows as the table's pages gave them:
      // a page another one's content was written over (the same rows twice,
      // its own never) shows only in the table's own order, checked whole.
      if (!reason && !ran_out && indexes_made) {
        reason = db->find_damage_in("usage_events");
        ran_out = db->check_ran_out();
      }
      if (ran_out) log_unfinished_check(*db);
      if (!reason) return with_loop_settings(std::move(db));
      *db = Db();
    } else {
      append_service_log(fmt::format("Database init failed: {}", db.error()));
      reason = damage ? damage : unusable_db_reason(place);
      if (!reason) {
        // An entry renamed or planted at a name since own_db_names looked,
        // and gone again, is a name put right later: the loop runs on.
        if (refused && names_failed) *names_failed = true;
        return fail(db.error());
      }
    }
  }
  // A link or a FIFO at the name, or a file the group could not read, only
  // goes aside: nothing of ours to read.
  const bool a_file = !unread && inspect_shared_db_entry(place).kind != SharedDbEntry::Kind::Foreign;
  auto moved = replace_with_fresh_db(
      place, FreshDbCase{.reason = *reason, .read = a_file, .start = carry_start_now(clock)}, clock);
  if (!moved) {
    if (names_failed) *names_failed = true;
    return fail(moved.error());
  }
  bool refused = false;
  auto fresh = with_loop_settings(open_usage_db_at(place, nullptr, &refused));
  if (!fresh && refused && names_failed) *names_failed = true;
  return fresh;
}

Result<bool> keep_db_names_right(Db& db, const fs::path& path, Clock& clock) {
  if (!db) return false;
  auto place = reach_shared_db(path);
  if (!place) return fail(place.error());
  auto put = put_db_names_right(db, *place, clock);
  if (!put || !*put) return put;
  // Opened again at the name: a damaged file found meanwhile is set aside by
  // the open, as at a start.
  auto reopened = open_loop_usage_db(path, clock);
  if (!reopened) return fail(reopened.error());
  db = std::move(*reopened);
  return true;
}

Result<Db> open_usage_db_view(const fs::path& path) {
  using Kind = SharedDbEntry::Kind;
  auto place = reach_shared_db(path);
  if (!place) return fail(place.error());
  if (const SharedDbEntry e = inspect_shared_db_entry(*place); e.kind == Kind::Absent || e.kind == Kind::Foreign)
    return fail(e.problem.empty() ? path.string() + " does not exist" : e.problem);
  for (const char* suffix : kDbCompanionSuffixes)
    if (const SharedDbEntry e = inspect_shared_db_entry(*place, suffix); e.kind == Kind::Foreign)
      return fail(e.problem);
  // Its figures reach the log the group reads.
  if (auto st = check_shared_db_readers(*place); !st) return fail(st.error());
  auto db =
      Db::open(place->sqlite_name(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, folder_vfs_name(), place->folder);
  if (db) (void)db->busy_timeout(kUsageDbBusyMs);
  return db;
}

Status replace_damaged_usage_db(Db& db, const fs::path& path, Clock& clock, const std::vector<CarriedFrom>& handed) {
  auto place = reach_db(path);
  if (!place) return fail(place.error());
  const std::string reason = db.damage_message();
  db = Db();  // closed before the file moves
  auto moved = replace_with_fresh_db(
      *place, FreshDbCase{.reason = reason, .read = true, .handed = handed, .start = carry_start_now(clock)}, clock);
  if (!moved) return fail(moved.error());
  auto fresh = with_loop_settings(open_usage_db_at(*place));
  if (!fresh) return fail(fresh.error());
  db = std::move(*fresh);
  return {};
}

}  // namespace brolt
