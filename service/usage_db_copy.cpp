#include "service/usage_db_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/folder_vfs.h"
#include "common/service_log.h"
#include "platform/disk_space.h"
#include "service/usage_db_aside.h"
#include "service/usage_db_limits.h"

namespace brolt {
namespace {

std::function<void(DbCopyStep)>& copy_step_hook() {
  static std::function<void(DbCopyStep)> hook;
  return hook;
}

void reached(DbCopyStep step) {
  if (copy_step_hook()) copy_step_hook()(step);
}

bool is_damage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// Copies the first `length` bytes of `in` into `out`, which then has that
// length: only the ranges that hold data are read and written (SEEK_DATA,
// SEEK_HOLE), so holes stay holes and a sparse file costs the disk nothing.
// 0, or the errno.
int copy_keeping_holes(int in, int out, uint64_t length) {
  std::vector<char> buf(1 << 20);
  const auto end = static_cast<off_t>(length);
  for (off_t at = 0; at < end;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // holes to the end
    if (data < 0) data = at;                // no way to ask: all of it is data
    if (data >= end) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (at = data; at < hole;) {
      const ssize_t n = ::pread(in, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(hole - at)), at);
      if (n < 0) return errno;
      if (n == 0) return ::ftruncate(out, end) == 0 ? 0 : errno;  // cut short meanwhile
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(out, buf.data() + done, static_cast<size_t>(n - done), at + done);
        if (w < 0) return errno;
        done += w;
      }
      at += n;
    }
  }
  return ::ftruncate(out, end) == 0 ? 0 : errno;
}

// A connection to a file of the place's folder, through the walked folder,
// whose close copies nothing from the log into the file.
Result<Db> open_in_folder(const SharedDbPlace& place, int flags) {
  auto db = Db::open(place.sqlite_name(), flags | SQLITE_OPEN_NOFOLLOW, folder_vfs_name(), place.folder);
  if (!db) return db;
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  (void)db->busy_timeout(kUsageDbBusyMs);
  return db;
}

// The old companions' names go once the copy holds the name: a log or an
// index left there would be laid over a file it was not written for. What
// cannot be removed is set aside. Our connections keep their descriptors.
void clear_companion_names(const SharedDbPlace& place, Clock& clock) {
  for (const char* suffix : kDbCompanionSuffixes) {
    const std::string name = place.with(suffix);
    if (remove_entry(place, name) == 0) continue;
    auto outcome = set_entry_aside(place, name, clock);
    append_service_log(fmt::format("{} of the old file stays beside the copy: {}", name,
                                   outcome ? outcome->value_or("gone") : outcome.error()));
  }
}

// Room for a copy of the database `source` reads, found before any byte is
// written: a try that cannot fit costs nothing.
Status room_for_copy(Db& source, const SharedDbPlace& place) {
  const int64_t pages = source.query_int64("PRAGMA page_count").value_or(0);
  const int64_t page = source.query_int64("PRAGMA page_size").value_or(0);
  return room_for(place, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page));
}

// The copy's file, new, with no journal file of its own (a scratch file until
// the rename: its journal stays in memory), synced at the backup's commit; its
// connection keeps an exclusive lock on it from its first write until it
// closes.
Result<Db> open_copy_file(const SharedDbPlace& copy_place) {
  auto fd = open_shared_file_at(copy_place.fd(), copy_place.shown, O_RDWR | O_CREAT | O_EXCL, 0664);
  if (!fd) return fail(fd.error().message);
  ::close(*fd);
  auto copy = Db::open(copy_place.sqlite_name(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, folder_vfs_name(),
                       copy_place.folder);
  if (!copy) return copy;
  if (auto st = copy->exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=FULL;"); !st)
    return fail(st.error());
  return copy;
}

// SQLite's backup of `source` into `copy`, a few MiB a step: the damage it
// met (returned), or an error.
Result<std::optional<std::string>> back_up(Db& source, Db& copy) {
  sqlite3_backup* backup = sqlite3_backup_init(copy.raw(), "main", source.raw(), "main");
  if (!backup) return fail(copy.errmsg());
  int step = SQLITE_OK;
  for (bool first = true; step == SQLITE_OK; first = false) {
    step = sqlite3_backup_step(backup, 1024);
    if (first) reached(DbCopyStep::Copying);
  }
  const int done = sqlite3_backup_finish(backup);
  if (is_damage(step)) return std::optional<std::string>(sqlite3_errstr(step));
  if (step != SQLITE_DONE) return fail(sqlite3_errstr(step));
  if (done != SQLITE_OK) return fail(copy.errmsg());
  return std::optional<std::string>();
}

// The copy of the database `source` reads into `tmp`, which then takes the
// name, after which the old companions' names go; the copy's connection,
// and with it its exclusive lock, closes last. With `moved`, another file
// at the name (the database moved or replaced behind the service's back) is
// kept aside, not replaced.
Result<std::optional<std::string>> copy_into_place(Db& source, const SharedDbPlace& place, const std::string& tmp,
                                                   bool moved, Clock& clock) {
  if (auto room = room_for_copy(source, place); !room) return fail(room.error());
  auto copy = open_copy_file(place.sibling(tmp));
  if (!copy) return fail(copy.error());
  auto copied = back_up(source, *copy);
  if (!copied || *copied) return copied;
  reached(DbCopyStep::Copied);
  if (moved && shared_db_entry_exists(place)) {
    auto outcome = set_entry_aside(place, place.name, clock);
    if (!outcome) return fail(outcome.error());
    if (*outcome)
      append_service_log(fmt::format("{} at the path was not the service's database; {}.", place.name, **outcome));
  }
  if (::renameat(place.fd(), tmp.c_str(), place.fd(), place.name.c_str()) != 0) return fail(std::strerror(errno));
  sync_folder(place);
  reached(DbCopyStep::Renamed);
  clear_companion_names(place, clock);
  reached(DbCopyStep::NamesCleared);
  return copied;
}

}  // namespace

std::string fresh_name(const SharedDbPlace& place) {
  static std::atomic<unsigned> counter{0};
  return place.with(fmt::format(".new-{}-{}-{:x}", ::getpid(), counter++, std::random_device{}()));
}

namespace {

// `<pid>-<count>-<hex>` as fresh_name makes it, then nothing or a
// companion's suffix.
bool copy_leftover_tail(std::string_view tail) {
  const auto run = [&tail](bool (*fits)(char)) {
    size_t n = 0;
    while (n < tail.size() && fits(tail[n])) ++n;
    tail.remove_prefix(n);
    return n > 0;
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto dash = [&tail] {
    if (!tail.starts_with('-')) return false;
    tail.remove_prefix(1);
    return true;
  };
  if (!run(digit) || !dash() || !run(digit) || !dash() || !run(hex)) return false;
  return tail.empty() || std::ranges::any_of(kDbCompanionSuffixes, [&](const char* s) { return tail == s; });
}

}  // namespace

void remove_copy_leftovers(const SharedDbPlace& place) {
  // Only what a copy made: the desktop's new file, between its making and
  // its rename into place, is another program's and in use.
  const std::string prefix = place.name + ".new-";
  int dir = ::openat(place.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = dir >= 0 ? ::fdopendir(dir) : nullptr;
  if (!d) {
    if (dir >= 0) ::close(dir);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(d))
    if (std::string_view name = ent->d_name; name.starts_with(prefix) && copy_leftover_tail(name.substr(prefix.size())))
      names.emplace_back(name);
  ::closedir(d);
  int removed = 0;
  uintmax_t bytes = 0;
  std::string failed;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(place.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A folder full of things is nobody's copy: it stays.
    if (::unlinkat(place.fd(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      if (!S_ISDIR(st.st_mode)) failed = fmt::format("; {} stays: {}", name, std::strerror(errno));
      continue;
    }
    ++removed;
    bytes += static_cast<uintmax_t>(st.st_blocks) * 512;
  }
  if (removed > 0 || !failed.empty())
    append_service_log(fmt::format("Removed {} file(s) ({} bytes on disk) left by a copy of {} that did not finish{}.",
                                   removed, bytes, place.name, failed));
}

Status room_for(const SharedDbPlace& place, uint64_t bytes) {
  // statvfs through the walk's descriptor.
  const auto room = system_disk_space()->free_bytes(folder_file_name(place.fd(), "."));
  if (room && *room < bytes)
    return fail(fmt::format("cannot copy {}: {} bytes are needed and {} are free", place.shown.string(), bytes, *room));
  return {};
}

Status copy_bytes_to_own_file(const SharedDbPlace& place, const std::string& name, const std::string& tmp,
                              std::optional<uint64_t> length, std::optional<FileId> same_as) {
  const std::string shown = place.shown_name(name).string();
  auto opened = open_judged(place.fd(), place.shown_name(name),
                            JudgedOpen{.flags = O_RDONLY, .names = OtherNames::SharedDb, .same_as = same_as});
  if (!opened)
    return fail(opened.error().code == EINVAL ? fmt::format("{} changed while it was copied", shown)
                                              : opened.error().message);
  const int in = opened->fd;
  const struct stat& st = opened->st;
  const uint64_t size = std::min<uint64_t>(length.value_or(st.st_size), static_cast<uint64_t>(st.st_size));
  if (auto room = room_for(place.sibling(name), std::min<uint64_t>(size, static_cast<uint64_t>(st.st_blocks) * 512));
      !room) {
    ::close(in);
    return room;
  }
  int out = ::openat(place.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666);
  int err = out < 0 ? errno : copy_keeping_holes(in, out, size);
  if (!err && (::fchmod(out, st.st_mode & 0666) != 0 || ::fsync(out) != 0)) err = errno;
  if (out >= 0) ::close(out);
  ::close(in);
  if (!err && ::renameat(place.fd(), tmp.c_str(), place.fd(), name.c_str()) != 0) err = errno;
  if (err) {
    if (out >= 0) ::unlinkat(place.fd(), tmp.c_str(), 0);
    return fail(fmt::format("cannot copy {}: {}", shown, std::strerror(err)));
  }
  sync_folder(place);
  return {};
}

// The steps keep every moment safe for the log and the desktop's
// connections:
// - While the name still names the old file, a read-write connection holds
//   its write lock from before the copy's snapshot until the new file has
//   taken the name: every write of another program is in the copy, or comes
//   after and finds the name no longer its file's (open_shared_db's commit
//   check). When the rows are read through the loop's own connection (the
//   name names another file already, or another index), the lock is taken
//   and let go once, for a commit that got past its check before.
// - The new file is held with an exclusive lock from its first write until
//   the old companions' names have gone: a connection opened on the name in
//   between cannot read it, so none meets the old log or index laid over
//   the new file.
// - It is synced before the rename, and the old names of the log go only
//   after it: killed anywhere, the name holds the old file with its log or
//   the whole copy, beside which an old log holds only pages the copy
//   already has (replaying it writes the same pages again).
// A damaged file is no copy's source: its damage comes back, and the file is
// set aside whole.
Result<std::optional<std::string>> copy_db_to_own_file(const SharedDbPlace& place, const DbCopyCase& why, Db* own,
                                                       Clock& clock, Db* given) {
  const std::string& problem = why.problem;
  const bool moved = why.moved;
  const bool from_own = own && (why.moved || why.from_own);
  const std::string tmp = fresh_name(place);
  Result<std::optional<std::string>> copied = std::optional<std::string>();
  if (given) {
    copied = copy_into_place(*given, place, tmp, moved, clock);
  } else {
    // The copy's source and, at the start, the lock's holder.
    Db reader, writer;
    Db* source = own;
    if (!from_own) {
      auto opened = open_in_folder(place, SQLITE_OPEN_READONLY);
      if (!opened) return fail(fmt::format("cannot copy {}: {}", place.shown.string(), opened.error()));
      reader = std::move(*opened);
      source = &reader;
    }
    if (!own) {
      // Before the whole file is checked: the loop tries again at each flush.
      if (auto room = room_for_copy(reader, place); !room) return fail(room.error());
      if (auto found = reader.find_damage()) return found;
      // A journal a writer left when it died mid-transaction must be played
      // back before the file reads right, which a read-only connection
      // cannot do and a read-write one would do into the old file. No writer
      // holds the file then: its bytes are copied, holes kept, and the open
      // plays the journal back into our copy.
      const bool journal = !reader.query_int64("SELECT COUNT(*) FROM sqlite_schema") &&
                           (sqlite3_errcode(reader.raw()) & 0xff) == SQLITE_READONLY &&
                           shared_db_entry_exists(place, "-journal");
      if (journal) {
        // The very file the reader judged and found so, or none.
        const auto judged = shared_db_file(reader);
        reader = Db();
        if (!judged) return fail(fmt::format("cannot copy {}: it cannot be read", place.shown.string()));
        if (auto st = copy_bytes_to_own_file(place, place.name, tmp, std::nullopt, judged); !st)
          return fail(st.error());
        append_service_log(
            fmt::format("{} has other names ({}); its bytes were copied into a file of its own, and "
                        "the other names keep the old one.",
                        place.name, problem));
        return std::optional<std::string>{};
      }
      auto opened = open_in_folder(place, SQLITE_OPEN_READWRITE);
      if (!opened) return fail(fmt::format("cannot copy {}: {}", place.shown.string(), opened.error()));
      writer = std::move(*opened);
      own = &writer;
    }
    if (auto st = own->exec("BEGIN IMMEDIATE"); !st)
      return fail(fmt::format("cannot copy {}: {}", place.shown.string(), st.error()));
    // A connection that is the backup's source cannot hold a write
    // transaction meanwhile: its lock is taken and let go once.
    if (from_own) (void)own->exec("ROLLBACK");
    copied = copy_into_place(*source, place, tmp, moved, clock);
    if (!from_own) (void)own->exec("ROLLBACK");
  }
  if (!copied || *copied)
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlinkat(place.fd(), (tmp + suffix).c_str(), 0);
  if (!copied)
    return fail(copied.error().starts_with("cannot copy")
                    ? copied.error()
                    : fmt::format("cannot copy {}: {}", place.shown.string(), copied.error()));
  if (*copied) return copied;
  if (moved)
    append_service_log(fmt::format("{}; its rows were copied into a new file at its path.", problem));
  else if (!why.other_names)
    append_service_log(fmt::format(
        "{}; {}'s rows were copied{} into a file of its own, with a log and index of their own.", problem, place.name,
        !why.read_as.empty() ? why.read_as
        : from_own           ? " from the service's own view"
                             : ""));
  else if (why.wrong == place.name)
    append_service_log(fmt::format(
        "{} has other names ({}); its rows were copied into a file of its own, and the other names keep the old one.",
        place.name, problem));
  else
    append_service_log(
        fmt::format("{} has other names while a program has the database open ({}); {}'s rows were "
                    "copied into a file of its own, with a log and index of their own.",
                    why.wrong, problem, place.name));
  return copied;
}

void set_db_copy_step_hook(std::function<void(DbCopyStep)> hook) { copy_step_hook() = std::move(hook); }

}  // namespace brolt
