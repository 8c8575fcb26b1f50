#include "service/usage_db_fresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/folder_vfs.h"
#include "common/retention_clock.h"
#include "common/service_log.h"
#include "common/usage_schema.h"
#include "service/usage_db_aside.h"
#include "service/usage_db_copy.h"
#include "service/usage_db_limits.h"

namespace brolt {
namespace {

std::function<void(FreshDbStep)>& step_hook() {
  static std::function<void(FreshDbStep)> hook;
  return hook;
}

void reached(FreshDbStep step) {
  if (step_hook()) step_hook()(step);
}

// The new file, made here (the group keeps its write right under the
// folder's default ACL), held by its connection with an exclusive lock from
// the first write until it closes: no other connection reads it before it
// is whole and its companions are its own. Its log is at its own name,
// its index in the connection's memory.
Result<Db> open_new_file(const SharedDbPlace& at) {
  auto fd = open_shared_file_at(at.fd(), at.shown, O_RDWR | O_CREAT | O_EXCL, 0664);
  if (!fd) return fail(fd.error().message);
  ::close(*fd);
  auto db = Db::open(at.sqlite_name(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, folder_vfs_name(), at.folder);
  if (!db) return db;
  (void)db->busy_timeout(kUsageDbBusyMs);
  if (auto st = db->exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA synchronous=NORMAL;"); !st) return fail(st.error());
  auto mode = db->prepare("PRAGMA journal_mode=WAL;");
  if (!mode) return fail(mode.error());
  auto row = mode->step();
  if (!row) return fail(row.error());
  if (!*row || mode->col_text(0) != "wal") return fail("the new file cannot keep a write-ahead log");
  return db;
}

// Everything written is in the file itself, synced, and the log empty.
Status write_through(Db& db) {
  auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row || st->col_int64(0) != 0 || st->col_int64(1) != st->col_int64(2))
    return fail("the new file's log could not be written into it");
  return {};
}

// The entry at the name, opened to hold its write lock while it changes
// names: no commit of another program lands in its log after the new file
// took the name. Only a file in WAL mode without a journal beside it, which
// an open changes in nothing; none when it cannot be had. Its log is
// written into it first.
Db hold_writers_off(const SharedDbPlace& place) {
  if (shared_db_entry_exists(place, "-journal")) return Db();
  auto opened = open_judged(place.fd(), place.shown_with(""),
                            JudgedOpen{.flags = O_RDONLY | O_NONBLOCK, .names = OtherNames::SharedDb});
  if (!opened) return Db();
  // The header's read and write versions: 2 in WAL mode. (Closed at once:
  // nothing in this process holds the file through SQLite now.)
  unsigned char versions[2] = {0, 0};
  const bool wal = ::pread(opened->fd, versions, 2, 18) == 2 && versions[0] == 2 && versions[1] == 2;
  ::close(opened->fd);
  if (!wal) return Db();
  auto db = open_shared_db(place, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return Db();
  // Its close, once the name names the new file, copies nothing into it.
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  (void)db->busy_timeout(2000);
  // The entry's log written into it, and emptied, before the exchange: a log
  // a kill leaves at the name beside the new file then holds no commit the
  // file set aside lacks, and no page another program would read as the new
  // file's. Through a second connection: the holding one's own read would
  // keep the checkpoint from the log's end.
  auto writer = open_shared_db(place, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (writer) {
    sqlite3_db_config(writer->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    (void)writer->busy_timeout(2000);
    // A first read opens the log: before it SQLite knows of none.
    (void)writer->query_int64("PRAGMA schema_version;");
    (void)sqlite3_wal_checkpoint_v2(writer->raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  if (!db->exec("BEGIN IMMEDIATE")) return Db();
  // A commit of another program since, or a reader of an older state that
  // kept the log from being emptied: its frames go in now, the log stays.
  // A reader that holds its older state past the bound keeps the later
  // frames in the log alone, which the next start sets aside unplayed
  // after a kill at the exchange.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (writer) {
    int log = -1, done = -1;
    const int rc = sqlite3_wal_checkpoint_v2(writer->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    if ((rc == SQLITE_OK && done == log) || (rc != SQLITE_OK && rc != SQLITE_BUSY) ||
        std::chrono::steady_clock::now() >= until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::move(*db);
}

void remove_new_file(const SharedDbPlace& place, const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlinkat(place.fd(), (name + suffix).c_str(), 0);
}

// The record's name for the file set aside, when the dated name planned
// for it was taken meanwhile.
Status rename_in_record(Db& fresh, const std::string& from, const std::string& to) {
  auto st = fresh.prepare("UPDATE carried_from SET source = ?2 WHERE source = ?1;");
  if (!st) return fail(st.error());
  if (auto run = st->bind_all(from, to).run(); !run) return run;
  return write_through(fresh);
}

}  // namespace

void set_fresh_db_step_hook(std::function<void(FreshDbStep)> hook) { step_hook() = std::move(hook); }

// A kill at each step leaves:
// - Building, Built (the new file at its fresh name): the entry at the name
//   as it was; the next start removes the new file as a copy's leftover and
//   finds the same damage.
// - Claimed (the new file at the dated name): the entry at the name as it
//   was, and beside it a sound file no record names, holding the small
//   tables but no usage row; the next start sets the entry aside under the
//   next free dated name.
// - Exchanged: the new file whole at the name, the entry at the dated name,
//   its companions still at the name's. A log there is the entry's, written
//   into it and emptied before the exchange (hold_writers_off): the next
//   start judges it as any log at the name (companion_log), not the new
//   file's, and sets it aside unplayed at no cost to the carrying. Only
//   frames a reader of an older state kept in it past the hold's bound are
//   in that log alone, and lost to the carrying. Between the exchange and
//   the companions' move, a matter of a few calls, the new file's exclusive
//   lock keeps every connection from reading it.
// - CompanionsMoved: all done; the new file's connection, whose log at the
//   fresh name is empty, closes next (a kill leaves that empty log, removed
//   as a leftover).
// An error or a stop (an interrupt) before the exchange leaves the entry at
// the name as it was, and the new file is removed.
Result<std::optional<std::string>> replace_with_fresh_db(const SharedDbPlace& place, const FreshDbCase& why,
                                                         Clock& clock) {
  const int64_t now = clock.unix_secs();
  const std::string stamp = utc_stamp(now);
  std::optional<int> n = free_dated_name(place, stamp, 0);
  std::optional<std::string> aside = n ? std::optional(dated_name(place.name, stamp, *n)) : std::nullopt;
  const std::string tmp = fresh_name(place);
  std::vector<std::string> lines;

  auto fresh = open_new_file(place.sibling(tmp));
  if (!fresh) {
    remove_new_file(place, tmp);
    return fail(fmt::format("cannot make a new {}: {}", place.name, fresh.error()));
  }
  reached(FreshDbStep::Building);
  const auto built = [&]() -> Status {
    if (auto st = fresh->exec(kUsageSchemaSql); !st) return st;
    if (auto st = ensure_retention_clock_table(*fresh); !st) return st;
    // An entry that cannot be moved aside is removed: nothing of it to carry.
    const std::optional<std::string> read = why.read ? aside : std::nullopt;
    if (read || !why.handed.empty())
      if (auto st = Carrying::lay_down(*fresh, place, why.start, read, place.name, now, why.handed, lines); !st)
        return st;
    return write_through(*fresh);
  }();
  if (!built) {
    *fresh = Db();
    remove_new_file(place, tmp);
    return fail(fmt::format("cannot make a new {}: {}", place.name, built.error()));
  }
  reached(FreshDbStep::Built);

  Db writers_off = why.read ? hold_writers_off(place) : Db();
  const int dir = place.fd();
  std::string outcome;
  if (aside) {
    // The dated name, taken by the new file itself; one taken meanwhile
    // passes to the next free one.
    for (;;) {
      if (rename_to_free_name(place, tmp, *aside)) break;
      const int err = errno;
      n = err == EEXIST ? free_dated_name(place, stamp, *n + 1) : std::nullopt;
      if (!n) {
        writers_off = Db();
        *fresh = Db();
        remove_new_file(place, tmp);
        return fail(fmt::format("cannot move {} aside: {}", place.shown.string(), std::strerror(err)));
      }
      const std::string next = dated_name(place.name, stamp, *n);
      if (auto st = rename_in_record(*fresh, *aside, next); !st) {
        writers_off = Db();
        *fresh = Db();
        remove_new_file(place, tmp);
        return fail(fmt::format("cannot make a new {}: {}", place.name, st.error()));
      }
      for (std::string& line : lines)
        for (size_t at = line.find(*aside); at != std::string::npos; at = line.find(*aside, at + next.size()))
          line.replace(at, aside->size(), next);
      aside = next;
    }
    reached(FreshDbStep::Claimed);
    if (::renameat2(dir, aside->c_str(), dir, place.name.c_str(), RENAME_EXCHANGE) != 0) {
      const int err = errno;
      // Where the new file is: removed from there when it cannot take the name.
      std::string at = *aside;
      bool taken = false;
      if (err == ENOENT) {
        // Nothing at the name any more: the new file takes it.
        taken = rename_to_free_name(place, at, place.name);
      } else if (err == EINVAL) {
        // A file system without the exchange: the entry goes to the dated
        // name first, then the new file takes the name, which names nothing
        // in between.
        const std::string back = fresh_name(place);
        if (::renameat(dir, at.c_str(), dir, back.c_str()) == 0) {
          at = back;
          taken = rename_to_free_name(place, place.name, *aside) && rename_to_free_name(place, back, place.name);
        }
      }
      if (!taken) {
        writers_off = Db();
        *fresh = Db();
        (void)::unlinkat(dir, at.c_str(), 0);
        remove_new_file(place, tmp);
        return fail(fmt::format("cannot move {} aside: {}", place.shown.string(), std::strerror(err)));
      }
    }
    reached(FreshDbStep::Exchanged);
    for (const char* suffix : kDbCompanionSuffixes) {
      const std::string from = place.with(suffix);
      if (!rename_to_free_name(place, from, *aside + suffix) && errno != ENOENT) (void)remove_entry(place, from);
    }
    outcome = "moved aside as " + *aside;
  } else {
    // No dated name free: the entry and its companions are removed, then the
    // new file takes the name.
    int err = remove_entry(place, place.name);
    if (err == 0 && !rename_to_free_name(place, tmp, place.name)) err = errno;
    if (err != 0) {
      writers_off = Db();
      *fresh = Db();
      remove_new_file(place, tmp);
      return fail(fmt::format("cannot move {} aside nor remove it ({})", place.shown.string(), std::strerror(err)));
    }
    reached(FreshDbStep::Exchanged);
    for (const char* suffix : kDbCompanionSuffixes) (void)remove_entry(place, place.with(suffix));
    outcome = fmt::format("removed with its companions (it could not be moved aside: {})", std::strerror(EEXIST));
  }
  sync_folder(place);
  reached(FreshDbStep::CompanionsMoved);
  writers_off = Db();
  *fresh = Db();
  (void)::unlinkat(dir, (tmp + "-wal").c_str(), 0);
  append_service_log(
      fmt::format("{} cannot be used ({}); {}, starting a new database.", place.name, why.reason, outcome));
  for (const std::string& line : lines) append_service_log(line);
  return aside;
}

}  // namespace brolt
