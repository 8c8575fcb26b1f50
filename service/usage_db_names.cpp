#include "service/usage_db_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/service_log.h"
#include "service/usage_db.h"
#include "service/usage_db_aside.h"
#include "service/usage_db_copy.h"
#include "service/usage_db_logs.h"

namespace brolt {
namespace {

// A companion with other names as well (an administrator's `cp -al`, a
// member's own file linked in) while nobody has the database open: -wal and
// -journal get a file of their own holding as much of them as is a log of
// this database (wal_log_bytes, journal_log_bytes), which may hold commits
// usage.db lacks; a planted file with none goes aside unread, whatever its
// size. -shm is an index SQLite rebuilds from the log: it only goes aside.
Status own_companion(const SharedDbPlace& place, std::string_view suffix, const std::string& problem, Clock& clock) {
  if (suffix == "-shm") return set_companion_aside(place, suffix, problem + "; an index SQLite rebuilds", clock);
  const std::string name = place.with(suffix);
  int fd = ::openat(place.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status{} : set_companion_aside(place, suffix, problem, clock);
  uint64_t length = 0;
  int db = ::openat(place.fd(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat db_st {};
  if (db >= 0 && ::fstat(db, &db_st) == 0 && S_ISREG(db_st.st_mode)) {
    if (const auto page = db_page_size(db)) {
      length = suffix == "-wal" ? wal_log_bytes(fd, *page)
                                : journal_log_bytes(fd, *page, static_cast<uint64_t>(db_st.st_size) / *page);
    }
  }
  if (db >= 0) ::close(db);
  ::close(fd);
  if (length == 0)
    return set_companion_aside(place, suffix, problem + fmt::format("; no log of {}", place.name), clock);
  if (auto st = copy_bytes_to_own_file(place, name, fresh_name(place) + std::string(suffix), length); !st) return st;
  append_service_log(
      fmt::format("{} has other names ({}); the {} bytes of its log were copied into a file of its own, and the "
                  "other names keep the old one.",
                  name, problem, length));
  return {};
}

constexpr unsigned long kDeadManByte = 128;  // sqlite3.c: UNIX_SHM_DMS

// The processes holding a POSIX lock over the dead-man byte of the file
// with inode `ino`, as /proc/locks lists them (by the inode alone: a file
// system may report another device there than stat does); nullopt when
// that cannot be read.
std::optional<std::vector<std::string>> dead_man_holders(ino_t ino) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::vector<std::string> holders;
  const std::string inode = std::to_string(ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, mode, type, pid, where, start, stop;
    in >> id >> kind;
    if (kind == "->") continue;  // one waiting for the lock holds nothing
    in >> mode >> type >> pid >> where >> start >> stop;
    const auto last_colon = where.rfind(':');
    if (!in || kind != "POSIX" || last_colon == std::string::npos) continue;
    if (where.substr(last_colon + 1) != inode) continue;
    const unsigned long from = std::strtoul(start.c_str(), nullptr, 10);
    if (from <= kDeadManByte && (stop == "EOF" || std::strtoul(stop.c_str(), nullptr, 10) >= kDeadManByte))
      holders.push_back(pid);
  }
  return holders;
}

std::optional<ino_t> index_inode(const SharedDbPlace& place) {
  struct stat st {};
  if (::fstatat(place.fd(), place.with("-shm").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st.st_ino;
}

// Whether a connection of any process has the database open in WAL mode:
// each holds a read lock on the dead-man byte of the -shm file. Asking
// through a descriptor of the file would drop this process's own locks on
// it when closed. Unreadable: in use.
bool wal_index_in_use(const SharedDbPlace& place) {
  const auto ino = index_inode(place);
  if (!ino) return false;
  const auto holders = dead_man_holders(*ino);
  return !holders || !holders->empty();
}

}  // namespace

bool wal_index_held_here(const SharedDbPlace& place) {
  const auto ino = index_inode(place);
  if (!ino) return false;
  const auto holders = dead_man_holders(*ino);
  return !holders || std::find(holders->begin(), holders->end(), std::to_string(::getpid())) != holders->end();
}

Result<std::optional<std::string>> own_db_names(const SharedDbPlace& place, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  remove_copy_leftovers(place);
  const SharedDbEntry db = inspect_shared_db_entry(place);
  if (db.kind == Kind::Foreign) return std::optional<std::string>{};
  DbCopyCase why{place.name, db.problem};
  bool copy_db = db.kind == Kind::MoreNames;
  std::optional<bool> in_use;
  const auto used = [&] {
    if (!in_use) in_use = wal_index_in_use(place);
    return *in_use;
  };
  for (const char* suffix : kDbCompanionSuffixes) {
    SharedDbEntry e = inspect_shared_db_entry(place, suffix);
    const std::string_view name = suffix;
    // What its owner kept from the group is no log of ours: SQLite would
    // play it into the file the group reads.
    if (auto unread = unshared_db_entry(place, suffix)) e = {Kind::Foreign, set_aside_unread(*unread)};
    Status st;
    if (e.kind == Kind::Foreign) st = set_companion_aside(place, suffix, e.problem, clock);
    // A journal is never in use beside a WAL database; the copy would play it
    // back into the old file.
    const bool through_copy =
        e.kind == Kind::MoreNames && name != "-journal" && (name == "-wal" ? copy_db || used() : used());
    if (through_copy) {
      if (!copy_db) why = DbCopyCase{place.with(suffix), e.problem};
      copy_db = true;
    } else if (e.kind == Kind::MoreNames) {
      st = own_companion(place, suffix, e.problem, clock);
    }
    if (!st) return fail(st.error());
  }
  if (copy_db) return copy_db_to_own_file(place, why, nullptr, clock);
  return std::optional<std::string>{};
}

namespace {

// The loop's connection, closed, opened again at the path: a damaged file
// found meanwhile is set aside by the open, as at a start.
Result<bool> reopen(Db& db, const fs::path& path, Clock& clock) {
  db = Db();
  auto reopened = open_loop_usage_db(path, clock);
  if (!reopened) return fail(reopened.error());
  db = std::move(*reopened);
  return true;
}

// The database copied from the connection's own view into a file of its
// own at the name, then reopened there.
Result<bool> copy_and_reopen(Db& db, const SharedDbPlace& place, const DbCopyCase& why, const fs::path& path,
                             Clock& clock) {
  // Whatever happens, the close writes nothing into the old file.
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto copied = copy_db_to_own_file(place, why, &db, clock);
  db = Db();
  if (!copied) return fail(copied.error());
  return reopen(db, path, clock);
}

bool in_wal_mode(Db& db) {
  auto mode = db.prepare("PRAGMA main.journal_mode;");
  auto row = mode ? mode->step() : Result<bool>(false);
  return row && *row && mode->col_text(0) == "wal";
}

// How long readers of an older state may keep the checkpoint from taking the
// whole log before the copy is made instead.
constexpr std::chrono::seconds kRemovedLogPatience{30};

// The log the service's connection writes was removed or replaced (a member,
// an administrator tidying what looks like a temporary file): every other
// connection meets an index that describes a log no longer at its name. What
// the service's log holds goes into the file through its own connection,
// which then reopens and lays a new log down at the name. A reader of an
// older state can keep the checkpoint from taking all of it: then the whole
// database is copied from the service's own view instead. True when the
// connection was reopened.
Result<bool> put_removed_log_right(Db& db, const SharedDbPlace& place, const fs::path& path, Clock& clock) {
  static std::optional<MonoTime> kept_since;  // the loop's one connection
  int log = 0, taken = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &taken);
  const bool whole = rc == SQLITE_OK && taken == log;
  if (!whole && (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY)) {
    if (!kept_since) kept_since = clock.mono();
    if (clock.mono() - *kept_since < kRemovedLogPatience) return false;  // the next pass tries again
  }
  kept_since.reset();
  if (!whole) {
    const std::string problem =
        fmt::format("{} is no longer the log the service writes", place.shown_with("-wal").string());
    return copy_and_reopen(db, place, DbCopyCase{place.with("-wal"), problem, false, true}, path, clock);
  }
  // The close writes nothing more into the file.
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db = Db();
  append_service_log(
      fmt::format("{} was removed or replaced while the service had it open; the {} page(s) its log "
                  "held were written into {}, and a new log starts.",
                  place.with("-wal"), log, place.name));
  return reopen(db, path, clock);
}

}  // namespace

Result<bool> keep_db_names_right(Db& db, const fs::path& path, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  if (!db) return false;
  auto reached = reach_shared_db(path);
  if (!reached) return fail(reached.error());
  const SharedDbPlace& place = *reached;
  const SharedDbEntry file = inspect_shared_db_entry(place);
  // The name names another file, or nothing, or a link (to this file, maybe).
  const bool moved = shared_db_moved(db) || file.kind == Kind::Foreign || file.kind == Kind::Absent;
  DbCopyCase why{place.name,
                 moved ? fmt::format("{} no longer names the file the service has open", path.string()) : file.problem,
                 moved};
  bool copy = moved || file.kind == Kind::MoreNames;
  for (const char* suffix : kDbCompanionSuffixes) {
    const SharedDbEntry e = inspect_shared_db_entry(place, suffix);
    if (e.kind == Kind::Absent || e.kind == Kind::Own) continue;
    // No connection uses a journal beside a database in WAL mode: a wrong
    // one only goes aside. A wrong log or index is laid over every new
    // connection's view of the file: the file gets new names instead.
    if (std::string_view(suffix) == "-journal") {
      if (auto st = set_companion_aside(place, suffix, e.problem, clock); !st) return fail(st.error());
      continue;
    }
    if (!copy) why = DbCopyCase{place.with(suffix), e.problem};
    copy = true;
  }
  // The index the service's connection has open is no longer at its name:
  // another program's connection would build one of its own over the same
  // log. The rows go through the service's own view into a new file.
  if (!copy && in_wal_mode(db) && !wal_index_held_here(place)) {
    why = DbCopyCase{place.with("-shm"),
                     fmt::format("{} is no longer the index the service has open", place.shown_with("-shm").string()),
                     false, true};
    copy = true;
  }
  if (!copy && shared_db_log_moved(db)) return put_removed_log_right(db, place, path, clock);
  if (!copy) return false;
  return copy_and_reopen(db, place, why, path, clock);
}

}  // namespace brolt
