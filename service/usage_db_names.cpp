#include "service/usage_db_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"
#include "common/service_log.h"
#include "service/lock_holders.h"
#include "service/usage_db_aside.h"
#include "service/usage_db_copy.h"
#include "service/usage_db_limits.h"
#include "service/usage_db_logs.h"

namespace brolt {
namespace {

// The regular file at a name of the database (by `suffix`), looked at.
std::optional<FileId> entry_file(const SharedDbPlace& place, std::string_view suffix) {
  struct stat st {};
  if (::fstatat(place.fd(), place.with(suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return file_id(st);
}

std::optional<ino_t> entry_inode(const SharedDbPlace& place, std::string_view suffix) {
  const auto file = entry_file(place, suffix);
  return file ? std::optional(file->ino) : std::nullopt;
}

std::optional<ino_t> index_inode(const SharedDbPlace& place) { return entry_inode(place, "-shm"); }

// A companion with other names as well (an administrator's `cp -al`, a
// member's own file linked in) while nobody has the database open: -wal and
// -journal get a file of their own holding as much of them as is a log of
// this database (companion_log, against the file `db_file`), which may hold
// commits usage.db lacks; a planted file with none goes aside unread,
// whatever its size. -shm is an index SQLite rebuilds from the log: it only
// goes aside. The bytes copied are those of the log judged, or none.
Status own_companion(const SharedDbPlace& place, std::string_view suffix, const std::string& problem,
                     std::optional<FileId> db_file, Clock& clock) {
  if (suffix == "-shm") return set_companion_aside(place, suffix, problem + "; an index SQLite rebuilds", clock);
  const std::string name = place.with(suffix);
  auto opened =
      open_judged(place.fd(), place.shown_with(suffix), JudgedOpen{.flags = O_RDONLY, .names = OtherNames::SharedDb});
  if (!opened) return opened.error().missing() ? Status{} : set_companion_aside(place, suffix, problem, clock);
  ::close(opened->fd);
  const CompanionLog log = companion_log(place, suffix, db_file);
  const std::string not_ours = log.not_ours.empty() ? "" : ": " + log.not_ours;
  if (log.bytes == 0)
    return set_companion_aside(place, suffix, problem + fmt::format("; no log of {}{}", place.name, not_ours), clock);
  if (auto st = copy_bytes_to_own_file(place, name, fresh_name(place) + std::string(suffix), log.bytes, log.log); !st)
    return st;
  append_service_log(
      fmt::format("{} has other names ({}); the {} bytes of its log were copied into a file of its own, and the "
                  "other names keep the old one.{}",
                  name, problem, log.bytes,
                  not_ours.empty() ? "" : fmt::format(" What follows them is no log of {}{}.", place.name, not_ours)));
  return {};
}

// A log with one name while no program has the database open, which SQLite
// would play back at the next open: one that is not this database's (a
// member's file moved in, another database's log) goes aside whole, and the
// file keeps its rows. One SQLite would play nothing of stays.
Status keep_companion_if_ours(const SharedDbPlace& place, std::string_view suffix, std::optional<FileId> db_file,
                              Clock& clock) {
  const CompanionLog log = companion_log(place, suffix, db_file);
  if (!log.replays || log.not_ours.empty()) return {};
  return set_companion_aside(place, suffix, fmt::format("no log of {}: {}", place.name, log.not_ours), clock);
}

// Whether a process holds a lock on the database file: every connection in
// WAL mode does while it is open, a writer in rollback mode while its
// journal is live. Unreadable: locked.
bool db_locked_elsewhere(const SharedDbPlace& place) {
  const auto ino = entry_inode(place, "");
  if (!ino) return false;
  const auto holders = lock_holders(*ino, std::nullopt);
  return !holders || !holders->empty();
}

// Whether a connection of any process has the database open in WAL mode:
// each holds a read lock on the dead-man byte of the -shm file. Asking
// through a descriptor of the file would drop this process's own locks on
// it when closed. Unreadable: in use.
bool wal_index_in_use(const SharedDbPlace& place) {
  const auto ino = index_inode(place);
  if (!ino) return false;
  const auto holders = lock_holders(*ino, kWalIndexDeadManByte);
  return !holders || !holders->empty();
}

// What became of a companion a connection has open whose name no longer
// names it: nothing there, or an empty file a connection laid down since,
// means it was removed.
std::string what_became_of(const SharedDbPlace& place, std::string_view suffix) {
  struct stat st {};
  if (::fstatat(place.fd(), place.with(suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      (S_ISREG(st.st_mode) && st.st_size == 0))
    return "was removed";
  return "was replaced";
}

// Another program's connection keeps an index that counts `missing` frames
// of a log no longer at the name (removed or replaced while the service had
// the database closed): no connection reads the file through that index
// again, and only that program's descriptor still reaches those frames.
// The file's own pages, as the last checkpoint left them, are copied into a
// file of its own, which takes the name with a log and index of its own.
Result<std::optional<std::string>> copy_file_pages(const SharedDbPlace& place, std::optional<FileId> db_file,
                                                   uint32_t missing, Clock& clock) {
  auto view = db_file ? open_file_pages(place, *db_file) : std::nullopt;
  if (!view) return fail(fmt::format("cannot copy {}: it cannot be read", place.shown.string()));
  DbCopyCase why{place.with("-wal"),
                 fmt::format("{} {} while another program had the database open; the {} frame(s) of it that program's "
                             "index still counts, which {} lacks, are lost",
                             place.with("-wal"), what_became_of(place, "-wal"), missing, place.name),
                 false, false, false};
  why.read_as = " as the file holds them";
  return copy_db_to_own_file(place, why, nullptr, clock, &view->db());
}

}  // namespace

bool wal_index_held_here(const SharedDbPlace& place) {
  const auto ino = index_inode(place);
  if (!ino) return false;
  const auto holders = lock_holders(*ino, kWalIndexDeadManByte);
  return !holders || std::find(holders->begin(), holders->end(), std::to_string(::getpid())) != holders->end();
}

Result<std::optional<std::string>> own_db_names(const SharedDbPlace& place, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  remove_copy_leftovers(place);
  // The file every read of this pass stands for: one at the name later is
  // read by none of them.
  const std::optional<FileId> db_file = entry_file(place, "");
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
      st = own_companion(place, suffix, e.problem, db_file, clock);
    } else if (e.kind == Kind::Own && name != "-shm" && !used() && !db_locked_elsewhere(place)) {
      st = keep_companion_if_ours(place, suffix, db_file, clock);
    }
    if (!st) return fail(st.error());
  }
  if (used())
    if (const uint32_t missing = index_frames_missing(place); missing > 0)
      return copy_file_pages(place, db_file, missing, clock);
  if (copy_db) return copy_db_to_own_file(place, why, nullptr, clock);
  return std::optional<std::string>{};
}

namespace {

// The database copied from the connection's own view into a file of its
// own at the name; the connection is closed.
Result<bool> copy_and_close(Db& db, const SharedDbPlace& place, const DbCopyCase& why, Clock& clock) {
  // Whatever happens, the close writes nothing into the old file.
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto copied = copy_db_to_own_file(place, why, &db, clock);
  db = Db();
  if (!copied) return fail(copied.error());
  return true;
}

constexpr off_t kIndexWriteByte = 120;  // sqlite3.c: UNIX_SHM_BASE + WAL_WRITE_LOCK

// The write lock of the index at the -shm name, which every SQLite writer
// through that index takes before its first frame: held, none commits. This
// process's connections share one index per database file whatever lies at
// the name, so the lock is taken on the file itself, never on one this
// process holds a lock on (closing a descriptor of it would drop them): its
// locks are looked at by its inode, and the judged open takes that very
// file or none. A file is laid down when nothing is at the name (the copy's end
// clears the name). Not held when something else is there, or another
// holds it past `wait`.
class IndexWriteHold {
 public:
  IndexWriteHold(const SharedDbPlace& place, std::chrono::milliseconds wait) {
    if (auto made = open_shared_file_at(place.fd(), place.shown_with("-shm"), O_RDWR | O_CREAT | O_EXCL, 0664)) {
      fd_ = *made;
      laid_down_ = true;
    } else if (const auto at_name = entry_file(place, "-shm")) {
      // Opened only as the very file whose locks were looked at.
      const auto holders = lock_holders(at_name->ino, std::nullopt);
      if (holders && std::ranges::find(*holders, std::to_string(::getpid())) == holders->end())
        if (auto opened = open_judged(
                place.fd(), place.shown_with("-shm"),
                JudgedOpen{.flags = O_RDWR | O_NONBLOCK, .names = OtherNames::SharedDb, .same_as = at_name}))
          fd_ = opened->fd;
    }
    if (fd_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kIndexWriteByte;
    lock.l_len = 1;
    while (!(held_ = ::fcntl(fd_, F_SETLK, &lock) == 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~IndexWriteHold() {
    if (fd_ >= 0) ::close(fd_);
  }
  IndexWriteHold(const IndexWriteHold&) = delete;
  IndexWriteHold& operator=(const IndexWriteHold&) = delete;
  bool held() const { return held_; }
  // Nothing was at the name: the file is this hold's.
  bool laid_down() const { return laid_down_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool laid_down_ = false;
};

// The index the connection has open is no longer at its name, while its
// log still is: another program's connection may have laid an index down
// there since and committed into the same log through it, past what the
// connection's own index shows. The rows are read from the file and that
// log as SQLite's recovery reads them, while the connection's lock holds
// off the writers of its index and the lock of the index at the name those
// of that one. False when the locks cannot be had now: the next pass tries
// again.
Result<bool> copy_recovered_and_close(Db& db, const SharedDbPlace& place, DbCopyCase why, Clock& clock) {
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (!db.exec("BEGIN IMMEDIATE")) return false;
  Result<std::optional<std::string>> copied = std::optional<std::string>();
  {
    const IndexWriteHold at_name(place, std::chrono::milliseconds(kUsageDbBusyMs));
    auto view = at_name.held() ? open_as_recovered(db, place) : std::nullopt;
    if (!view) {
      (void)db.exec("ROLLBACK");
      return false;
    }
    // SQLite lays an index down at the name as soon as a connection opens
    // the database, built over the log there.
    why.problem = fmt::format("{} was {} while the service had it open{}", place.with("-shm"),
                              at_name.laid_down() || index_of_log_at_name(at_name.fd(), place) ? "removed" : "replaced",
                              at_name.laid_down() || !index_of_log_at_name(at_name.fd(), place)
                                  ? ""
                                  : ", and another program's connection laid a new index down at its name");
    why.read_as = " from the file and its log (every commit that log holds, through whichever index)";
    copied = copy_db_to_own_file(place, why, &db, clock, &view->db());
  }
  db = Db();
  if (!copied) return fail(copied.error());
  return true;
}

bool in_wal_mode(Db& db) {
  auto mode = db.prepare("PRAGMA main.journal_mode;");
  auto row = mode ? mode->step() : Result<bool>(false);
  return row && *row && mode->col_text(0) == "wal";
}

// What the index the connection reads (the -shm it has mapped) describes,
// beside the log the connection has open, by the log's salts, which a log
// started over gets anew.
enum class IndexOf {
  Unknown,  // a writer was changing the index's header as it was read
  OwnLog,   // the connection's log
  NewLog,   // a log started over since: only once a checkpoint took all of
            // the connection's log, so every frame of it is in the file
  NoLog,    // the connection's log is empty where the index describes
            // frames: it opened a file laid down at the name after a removal
};

IndexOf what_the_index_describes(Db& db) {
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_JOURNAL_POINTER, static_cast<void*>(&log)) != SQLITE_OK ||
      !log || !log->pMethods)
    return IndexOf::Unknown;
  const auto index = shared_db_index_header(db);
  if (!index) return IndexOf::Unknown;
  unsigned char log_header[32];
  sqlite3_int64 size = 0;
  if (log->pMethods->xFileSize(log, &size) != SQLITE_OK) return IndexOf::Unknown;
  // An empty log beside an index of no frame is the connection's own, new.
  if (size < static_cast<sqlite3_int64>(sizeof log_header))
    return index->frames == 0 ? IndexOf::OwnLog : IndexOf::NoLog;
  if (log->pMethods->xRead(log, log_header, sizeof log_header, 0) != SQLITE_OK) return IndexOf::Unknown;
  return std::memcmp(index->salts, log_header + 16, sizeof index->salts) == 0 ? IndexOf::OwnLog : IndexOf::NewLog;
}

// The log the service's connection writes was removed or replaced (a member,
// an administrator tidying what looks like a temporary file): every other
// connection meets an index that describes a log no longer at its name, and
// cannot read nor write. What the service's log holds goes into the file
// through its own connection, which then closes; the next open lays a new
// log down at the name. When a reader of an older state keeps the
// checkpoint from taking all of it (or the connection's own log is the
// empty file laid down since), the whole database is copied from the
// service's own view at once instead: the other connections read and write
// again after this pass either way. True when the connection was closed.
Result<bool> put_removed_log_right(Db& db, const SharedDbPlace& place, Clock& clock) {
  const std::string what =
      fmt::format("{} {} while the service had it open", place.with("-wal"), what_became_of(place, "-wal"));
  const auto close = [&] {
    // The close writes nothing more into the file.
    sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    db = Db();
  };
  const auto copy = [&] {
    return copy_and_close(db, place, DbCopyCase{place.with("-wal"), what, false, true, false}, clock);
  };
  // Before any checkpoint: one through this connection would copy a new
  // log's frames from this one's file.
  switch (what_the_index_describes(db)) {
    case IndexOf::Unknown: return false;  // the next pass looks again
    case IndexOf::NoLog: return copy();
    case IndexOf::NewLog:
      // Only SQLite starts a log its index describes: the old one was
      // removed, and another program's connection started one at its name.
      close();
      append_service_log(fmt::format(
          "{} was removed while the service had it open; every page its log held was in {} already, and the new log "
          "another program started at its name is read from now on.",
          place.with("-wal"), place.name));
      return true;
    case IndexOf::OwnLog: break;
  }
  int log = 0, taken = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &taken);
  if (rc != SQLITE_OK || taken != log) return copy();
  close();
  append_service_log(fmt::format("{}; the {} page(s) its log held were written into {}, and a new log starts.", what,
                                 log, place.name));
  return true;
}

}  // namespace

Result<bool> put_db_names_right(Db& db, const SharedDbPlace& place, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  if (!db) return false;
  const SharedDbEntry file = inspect_shared_db_entry(place);
  // The name names another file, or nothing, or a link (to this file, maybe).
  const bool moved = shared_db_moved(db, place) || file.kind == Kind::Foreign || file.kind == Kind::Absent;
  DbCopyCase why{place.name,
                 moved ? fmt::format("{} was {} while the service had it open", place.name,
                                     file.kind == Kind::Absent ? "moved away or removed" : "replaced")
                       : file.problem,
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
    if (!copy) why = DbCopyCase{place.with(suffix), e.problem, false, false, e.kind == Kind::MoreNames};
    copy = true;
  }
  // The index the service's connection has open is no longer at its name:
  // another program's connection would build one of its own over the same
  // log. The rows go through the service's own view into a new file.
  if (!copy && in_wal_mode(db) && !wal_index_held_here(place)) {
    why = DbCopyCase{
        place.with("-shm"),
        fmt::format("{} {} while the service had it open", place.with("-shm"), what_became_of(place, "-shm")), false,
        true, false};
    if (!shared_db_log_moved(db)) return copy_recovered_and_close(db, place, why, clock);
    copy = true;
  }
  if (!copy && shared_db_log_moved(db)) return put_removed_log_right(db, place, clock);
  if (!copy) return false;
  return copy_and_close(db, place, why, clock);
}

}  // namespace brolt
