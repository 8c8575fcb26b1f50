#include "service/usage_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "common/files.h"
#include "common/safe_folder.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_schema.h"
#include "platform/disk_space.h"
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

// ---- Setting a wrong entry aside ----

// `from` renamed to `to` unless `to` is taken: no entry is ever replaced.
bool rename_to_free_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without the flag: the name checked free just before.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Removes a file, a link, a FIFO or an empty folder: 0, or the errno.
int remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  if ((errno == EISDIR || errno == EPERM) && ::rmdir(path.c_str()) == 0) return 0;
  return errno;
}

// Other entries may already hold the dated name (a member can know the
// second): the next free one of `-1`, `-2`, ... is taken instead.
constexpr int kAsideNames = 100;

fs::path aside_name(const fs::path& path, const std::string& stamp, int n) {
  return with_suffix(path, n == 0 ? ".corrupt-" + stamp : fmt::format(".corrupt-{}-{}", stamp, n));
}

// Moves `entry` aside under its first free dated name; one that cannot be
// moved is removed. What became of it for a log line ("moved aside as X",
// "removed (...)"); nothing when the entry has gone meanwhile.
Result<std::optional<std::string>> set_entry_aside(const fs::path& entry, Clock& clock) {
  const std::string stamp = utc_stamp(clock.unix_secs());
  int err = EEXIST;
  for (int n = 0; n < kAsideNames && err == EEXIST; ++n) {
    const fs::path to = aside_name(entry, stamp, n);
    if (rename_to_free_name(entry, to)) return std::optional<std::string>("moved aside as " + to.filename().string());
    err = errno;
    if (err == ENOENT) return std::optional<std::string>();
  }
  if (!shared_db_entry_exists(entry)) return std::optional<std::string>();
  if (int removed = remove_entry(entry); removed != 0)
    return fail(fmt::format("cannot move {} aside ({}) nor remove it ({})", entry.string(), std::strerror(err),
                            std::strerror(removed)));
  return std::optional<std::string>(fmt::format("removed (it could not be moved aside: {})", std::strerror(err)));
}

// Keeps the file for a look later, with its companions under matching names
// (the first dated name free for all four), so that a new database can start
// in its place. One that cannot be moved is removed.
Status move_aside(const fs::path& path, const std::string& reason, Clock& clock) {
  const std::string stamp = utc_stamp(clock.unix_secs());
  const auto free_for_all = [&](const fs::path& base) {
    if (shared_db_entry_exists(base)) return false;
    for (const char* suffix : kDbCompanionSuffixes)
      if (shared_db_entry_exists(with_suffix(base, suffix))) return false;
    return true;
  };
  std::optional<fs::path> aside;
  int err = EEXIST;
  for (int n = 0; n < kAsideNames && !aside && err == EEXIST; ++n) {
    const fs::path to = aside_name(path, stamp, n);
    if (!free_for_all(to)) continue;
    if (rename_to_free_name(path, to) || errno == ENOENT)
      aside = to;
    else
      err = errno;
  }
  std::string outcome;
  if (aside) {
    for (const char* suffix : kDbCompanionSuffixes) {
      const fs::path from = with_suffix(path, suffix);
      if (!rename_to_free_name(from, with_suffix(*aside, suffix)) && errno != ENOENT) (void)remove_entry(from);
    }
    outcome = "moved aside as " + aside->filename().string();
  } else {
    if (int removed = remove_entry(path); removed != 0)
      return fail(fmt::format("cannot move {} aside ({}) nor remove it ({})", path.string(), std::strerror(err),
                              std::strerror(removed)));
    for (const char* suffix : kDbCompanionSuffixes) (void)remove_entry(with_suffix(path, suffix));
    outcome = fmt::format("removed with its companions (it could not be moved aside: {})", std::strerror(err));
  }
  append_service_log(
      fmt::format("{} cannot be used ({}); {}, starting a new database.", path.filename().string(), reason, outcome));
  return {};
}

// A companion SQLite must not open (a link, a FIFO, a folder), or one with
// other names that holds no log of ours, goes aside alone, never followed nor
// read, and the database stays.
Status set_companion_aside(const fs::path& companion, const fs::path& db, const std::string& problem, Clock& clock) {
  auto outcome = set_entry_aside(companion, clock);
  if (!outcome) return fail(outcome.error());
  if (*outcome)
    append_service_log(fmt::format("{} cannot be used ({}); {}, keeping {}.", companion.filename().string(), problem,
                                   **outcome, db.filename().string()));
  return {};
}

// ---- Copies of our own ----

// A name of our own beside `path` for a file about to take its place; its
// companions add their suffixes to it. Whatever starts with `<path>.new-`
// is ours to remove at the next start (remove_copy_leftovers).
fs::path fresh_name(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  return with_suffix(path, fmt::format(".new-{}-{}-{:x}", ::getpid(), counter++, std::random_device{}()));
}

// A copy that did not finish (the process killed, the machine off) leaves its
// file, and maybe a journal of it, under a fresh name: removed at the start.
void remove_copy_leftovers(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".new-";
  std::error_code ec;
  fs::directory_iterator it(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  int removed = 0;
  uintmax_t bytes = 0;
  std::string failed;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // A folder full of things is nobody's copy: it stays.
    if (S_ISDIR(st.st_mode) && ::rmdir(entry.c_str()) != 0) continue;
    if (!S_ISDIR(st.st_mode) && ::unlink(entry.c_str()) != 0) {
      failed = fmt::format("; {} stays: {}", entry.filename().string(), std::strerror(errno));
      continue;
    }
    ++removed;
    bytes += static_cast<uintmax_t>(st.st_blocks) * 512;
  }
  if (removed > 0 || !failed.empty())
    append_service_log(fmt::format("Removed {} file(s) ({} bytes on disk) left by a copy of {} that did not finish{}.",
                                   removed, bytes, path.filename().string(), failed));
}

// Bytes free for this process on the file system that holds `path`, or
// nothing when that cannot be read.
std::optional<uint64_t> free_bytes(const fs::path& path) {
  return system_disk_space()->free_bytes(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

Status room_for(const fs::path& path, uint64_t bytes) {
  const auto room = free_bytes(path);
  if (room && *room < bytes)
    return fail(fmt::format("cannot copy {}: {} bytes are needed and {} are free", path.string(), bytes, *room));
  return {};
}

// The folder's entries reach the disk with the files they name.
void sync_folder(const fs::path& path) {
  int dir = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::fsync(dir);
  ::close(dir);
}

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

// The first `length` bytes of `file` (all of it when nullopt) copied into a
// file of its own that takes its name, its other names keeping the old one.
// Nothing in this process holds the database open meanwhile, so no
// descriptor closed here drops a lock of SQLite's.
Status copy_bytes_to_own_file(const fs::path& file, const fs::path& tmp, std::optional<uint64_t> length) {
  int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(fmt::format("{} changed while it was copied", file.string()));
  }
  const uint64_t size = std::min<uint64_t>(length.value_or(st.st_size), static_cast<uint64_t>(st.st_size));
  if (auto room = room_for(file, std::min<uint64_t>(size, static_cast<uint64_t>(st.st_blocks) * 512)); !room) {
    ::close(in);
    return room;
  }
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666);
  int err = out < 0 ? errno : copy_keeping_holes(in, out, size);
  if (!err && (::fchmod(out, st.st_mode & 0666) != 0 || ::fsync(out) != 0)) err = errno;
  if (out >= 0) ::close(out);
  ::close(in);
  if (!err && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    if (out >= 0) ::unlink(tmp.c_str());
    return fail(fmt::format("cannot copy {}: {}", file.string(), std::strerror(err)));
  }
  sync_folder(file);
  return {};
}

// ---- What a companion holds ----

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool page_size_ok(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// The page size in the database file's header, when it reads as SQLite's.
std::optional<uint32_t> db_page_size(const fs::path& db) {
  int fd = ::open(db.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char header[100];
  const bool read = ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  ::close(fd);
  if (!read || std::memcmp(header, "SQLite format 3", 16) != 0) return std::nullopt;
  const uint32_t size = (uint32_t{header[16]} << 8) | header[17];
  const uint32_t page = size == 1 ? 65536 : size;
  if (!page_size_ok(page)) return std::nullopt;
  return page;
}

// SQLite's running checksum over 32-bit words in the log's byte order.
void wal_checksum(bool big_endian, const unsigned char* data, size_t bytes, uint32_t sum[2]) {
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint32_t a = big_endian ? be32(data + i) : __builtin_bswap32(be32(data + i));
    const uint32_t b = big_endian ? be32(data + i + 4) : __builtin_bswap32(be32(data + i + 4));
    sum[0] += a + sum[1];
    sum[1] += b + sum[0];
  }
}

}  // namespace

uint64_t wal_log_bytes(int fd, uint32_t page_size) {
  unsigned char header[32];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 0;
  const uint32_t magic = be32(header);
  if ((magic & ~1u) != 0x377f0682 || be32(header + 4) != 3007000 || be32(header + 8) != page_size) return 0;
  const bool big_endian = (magic & 1) != 0;
  uint32_t sum[2] = {0, 0};
  wal_checksum(big_endian, header, 24, sum);
  if (sum[0] != be32(header + 24) || sum[1] != be32(header + 28)) return 0;
  // The frames up to the first whose salts or running checksum fail, as
  // SQLite's own recovery reads them; the log ends with the last commit.
  std::vector<unsigned char> frame(24 + size_t{page_size});
  uint64_t end = 0;
  for (uint64_t at = sizeof header;; at += frame.size()) {
    if (::pread(fd, frame.data(), frame.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(frame.size())) break;
    if (be32(frame.data()) == 0 || std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
    wal_checksum(big_endian, frame.data(), 8, sum);
    wal_checksum(big_endian, frame.data() + 24, page_size, sum);
    if (sum[0] != be32(frame.data() + 16) || sum[1] != be32(frame.data() + 20)) break;
    if (be32(frame.data() + 4) != 0) end = at + frame.size();
  }
  return end;
}

uint64_t journal_log_bytes(int fd, uint32_t page_size, uint64_t db_pages) {
  static constexpr unsigned char kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t record = uint64_t{page_size} + 8;
  uint64_t end = 0, records = 0;
  // Segments, each a header padded to its sector size and its records, as
  // SQLite plays them back; no more records than the file has pages.
  for (uint64_t at = 0; at + 28 <= size;) {
    unsigned char header[28];
    if (::pread(fd, header, sizeof header, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof header)) break;
    const uint32_t count = be32(header + 8), sector = be32(header + 20);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || be32(header + 24) != page_size) break;
    if (sector < 32 || sector > 65536 || (sector & (sector - 1)) != 0) break;
    const uint64_t first = at + sector;
    if (first > size) break;
    uint64_t n = (size - first) / record;
    if (count != 0xffffffff) n = std::min<uint64_t>(n, count);
    n = std::min(n, db_pages - records);
    records += n;
    end = first + n * record;
    if (records == db_pages) break;
    at = (end + sector - 1) / sector * sector;
  }
  return end;
}

namespace {

// A companion with other names as well (an administrator's `cp -al`, a
// member's own file linked in) while nobody has the database open: -wal and
// -journal get a file of their own holding as much of them as is a log of
// this database (wal_log_bytes, journal_log_bytes), which may hold commits
// usage.db lacks; a planted file with none goes aside unread, whatever its
// size. -shm is an index SQLite rebuilds from the log: it only goes aside.
Status own_companion(const fs::path& companion, std::string_view suffix, const fs::path& db, const std::string& problem,
                     Clock& clock) {
  if (suffix == "-shm") return set_companion_aside(companion, db, problem + "; an index SQLite rebuilds", clock);
  int fd = ::open(companion.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Status{} : set_companion_aside(companion, db, problem, clock);
  uint64_t length = 0;
  if (const auto page = db_page_size(db)) {
    if (suffix == "-wal") {
      length = wal_log_bytes(fd, *page);
    } else {
      std::error_code ec;
      const uintmax_t db_bytes = fs::file_size(db, ec);
      length = journal_log_bytes(fd, *page, ec ? 0 : db_bytes / *page);
    }
  }
  ::close(fd);
  if (length == 0)
    return set_companion_aside(companion, db, problem + fmt::format("; no log of {}", db.filename().string()), clock);
  if (auto st = copy_bytes_to_own_file(companion, with_suffix(fresh_name(db), suffix), length); !st) return st;
  append_service_log(
      fmt::format("{} has other names ({}); the {} bytes of its log were copied into a file of its own, and the "
                  "other names keep the old one.",
                  companion.filename().string(), problem, length));
  return {};
}

// Whether a connection of any process has the database open in WAL mode:
// each holds a read lock on the dead-man byte of the -shm file. Read from
// /proc/locks by the file's inode alone (a file system may report another
// device there than stat does); asking through a descriptor of the file
// would drop this process's own locks on it when closed. Unreadable: in use.
bool wal_index_in_use(const fs::path& db) {
  struct stat st {};
  if (::lstat(with_suffix(db, "-shm").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream locks("/proc/locks");
  if (!locks) return true;
  constexpr unsigned long kDeadManByte = 128;  // sqlite3.c: UNIX_SHM_DMS
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, mode, type, pid, where, start, stop;
    in >> id >> kind;
    if (kind == "->") in >> kind;
    in >> mode >> type >> pid >> where >> start >> stop;
    const auto last_colon = where.rfind(':');
    if (!in || kind != "POSIX" || last_colon == std::string::npos) continue;
    if (where.substr(last_colon + 1) != std::to_string(st.st_ino)) continue;
    const unsigned long from = std::strtoul(start.c_str(), nullptr, 10);
    if (from <= kDeadManByte && (stop == "EOF" || std::strtoul(stop.c_str(), nullptr, 10) >= kDeadManByte)) return true;
  }
  return false;
}

std::function<void(DbCopyStep)>& copy_step_hook() {
  static std::function<void(DbCopyStep)> hook;
  return hook;
}

void reached(DbCopyStep step) {
  if (copy_step_hook()) copy_step_hook()(step);
}

bool is_damage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// The old companions' names go once the copy holds the path: a log or an
// index left there would be laid over a file it was not written for. What
// cannot be removed is set aside. Our connections keep their descriptors.
void clear_companion_names(const fs::path& path, Clock& clock) {
  for (const char* suffix : kDbCompanionSuffixes) {
    const fs::path name = with_suffix(path, suffix);
    if (remove_entry(name) == 0) continue;
    auto outcome = set_entry_aside(name, clock);
    append_service_log(fmt::format("{} of the old file stays beside the copy: {}", name.filename().string(),
                                   outcome ? outcome->value_or("gone") : outcome.error()));
  }
}

// Room for a copy of the database `source` reads, found before any byte is
// written: a try that cannot fit costs nothing.
Status room_for_copy(Db& source, const fs::path& path) {
  const int64_t pages = source.query_int64("PRAGMA page_count").value_or(0);
  const int64_t page = source.query_int64("PRAGMA page_size").value_or(0);
  return room_for(path, static_cast<uint64_t>(pages) * static_cast<uint64_t>(page));
}

// The copy's file, new, with no journal of its own (a scratch file until the
// rename), synced at the backup's commit; its connection keeps an exclusive
// lock on it from its first write until it closes.
Result<Db> open_copy_file(const fs::path& tmp) {
  auto fd = open_shared_file(tmp, O_RDWR | O_CREAT | O_EXCL, 0664);
  if (!fd) return fail(fd.error().message);
  ::close(*fd);
  auto resolved = resolve_shared_db_folder(tmp);
  if (!resolved) return fail(resolved.error());
  auto copy = Db::open(*resolved, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  if (!copy) return copy;
  if (auto st = copy->exec("PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=OFF; PRAGMA synchronous=FULL;"); !st)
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
// path, after which the old companions' names go; the copy's connection,
// and with it its exclusive lock, closes last. With `moved`, another file
// at the path (the database moved or replaced behind the service's back) is
// kept aside, not replaced.
Result<std::optional<std::string>> copy_into_place(Db& source, const fs::path& path, const fs::path& tmp, bool moved,
                                                   Clock& clock) {
  if (auto room = room_for_copy(source, path); !room) return fail(room.error());
  auto copy = open_copy_file(tmp);
  if (!copy) return fail(copy.error());
  auto copied = back_up(source, *copy);
  if (!copied || *copied) return copied;
  reached(DbCopyStep::Copied);
  if (moved && shared_db_entry_exists(path)) {
    auto outcome = set_entry_aside(path, clock);
    if (!outcome) return fail(outcome.error());
    if (*outcome)
      append_service_log(
          fmt::format("{} at the path was not the service's database; {}.", path.filename().string(), **outcome));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
  sync_folder(path);
  reached(DbCopyStep::Renamed);
  clear_companion_names(path, clock);
  reached(DbCopyStep::NamesCleared);
  return copied;
}

// A usage.db with other names as well (an administrator's `ln` or `cp -al`),
// or, between passes, a database whose path no longer names it (`moved`):
// its rows, with what its log holds, go through SQLite's backup into a new
// file that then takes the path alone; other names keep the old file, which
// is only read. `own` is the loop's connection to the old file when it has
// one; `wrong` names the entry whose names were wrong, `problem` says how.
//
// The steps keep every moment safe for the log and the desktop's
// connections:
// - While the path still names the old file, a read-write connection holds
//   its write lock from before the copy's snapshot until the new file has
//   taken the path: every write of another program is in the copy, or comes
//   after and finds the path no longer its file's (open_shared_db's commit
//   check). When the path names another file already, the lock is taken and
//   let go once, for a commit that got past its check before the move.
// - The new file is held with an exclusive lock from its first write until
//   the old companions' names have gone: a connection opened on the path in
//   between cannot read it, so none meets the old log or index laid over
//   the new file.
// - It is synced before the rename, and the old names of the log go only
//   after it: killed anywhere, the path holds the old file with its log or
//   the whole copy, beside which an old log holds only pages the copy
//   already has (replaying it writes the same pages again).
// A damaged file is no copy's source: its damage comes back, and the file is
// set aside whole (the finding is returned).
Result<std::optional<std::string>> copy_db_to_own_file(const fs::path& path, const std::string& wrong,
                                                       const std::string& problem, Db* own, bool moved, Clock& clock) {
  const fs::path tmp = fresh_name(path);
  auto resolved = resolve_shared_db_folder(path);
  if (!resolved) return fail(fmt::format("cannot copy {}: {}", path.string(), resolved.error()));
  Result<std::optional<std::string>> copied = std::optional<std::string>();
  {
    // The copy's source and, at the start, the lock's holder: connections
    // whose close copies nothing from the log into the old file.
    Db reader, writer;
    const auto open_old = [&](Db& db, int flags) -> Status {
      auto opened = Db::open(*resolved, flags | SQLITE_OPEN_NOFOLLOW);
      if (!opened) return fail(opened.error());
      db = std::move(*opened);
      sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      (void)db.busy_timeout(kUsageDbBusyMs);
      return {};
    };
    Db* source = own;
    if (!moved) {
      if (auto st = open_old(reader, SQLITE_OPEN_READONLY); !st)
        return fail(fmt::format("cannot copy {}: {}", path.string(), st.error()));
      source = &reader;
    }
    if (!own) {
      // Before the whole file is checked: the loop tries again at each flush.
      if (auto room = room_for_copy(reader, path); !room) return fail(room.error());
      if (auto found = reader.find_damage()) return found;
      // A journal a writer left when it died mid-transaction must be played
      // back before the file reads right, which a read-only connection
      // cannot do and a read-write one would do into the old file. No writer
      // holds the file then: its bytes are copied, holes kept, and the open
      // plays the journal back into our copy.
      const bool journal = !reader.query_int64("SELECT COUNT(*) FROM sqlite_schema") &&
                           (sqlite3_errcode(reader.raw()) & 0xff) == SQLITE_READONLY &&
                           shared_db_entry_exists(with_suffix(path, "-journal"));
      if (journal) {
        reader = Db();
        if (auto st = copy_bytes_to_own_file(path, tmp, std::nullopt); !st) return fail(st.error());
        append_service_log(
            fmt::format("{} has other names ({}); its bytes were copied into a file of its own, and "
                        "the other names keep the old one.",
                        path.filename().string(), problem));
        return std::optional<std::string>{};
      }
      if (auto st = open_old(writer, SQLITE_OPEN_READWRITE); !st)
        return fail(fmt::format("cannot copy {}: {}", path.string(), st.error()));
      own = &writer;
    }
    if (auto st = own->exec("BEGIN IMMEDIATE"); !st)
      return fail(fmt::format("cannot copy {}: {}", path.string(), st.error()));
    if (moved) (void)own->exec("ROLLBACK");
    copied = copy_into_place(*source, path, tmp, moved, clock);
    if (!moved) (void)own->exec("ROLLBACK");
  }
  if (!copied || *copied)
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink(with_suffix(tmp, suffix).c_str());
  if (!copied)
    return fail(copied.error().starts_with("cannot copy")
                    ? copied.error()
                    : fmt::format("cannot copy {}: {}", path.string(), copied.error()));
  if (*copied) return copied;
  const std::string name = path.filename().string();
  if (moved)
    append_service_log(
        fmt::format("{} was moved or replaced while the service had it open ({}); its rows were copied into a new file "
                    "at its path.",
                    name, problem));
  else if (wrong == name)
    append_service_log(fmt::format(
        "{} has other names ({}); its rows were copied into a file of its own, and the other names keep the old one.",
        name, problem));
  else
    append_service_log(
        fmt::format("{} has other names while a program has the database open ({}); {}'s rows were "
                    "copied into a file of its own, with a log and index of their own.",
                    wrong, problem, name));
  return copied;
}

// What another account (or an administrator's backup) can do to the
// database's names costs the database nothing, while nobody in this process
// has it open:
// - a leftover of a copy that did not finish is removed;
// - a companion that is not a plain file goes aside alone;
// - a companion with other names gets a file of its own holding its log, or
//   goes aside (own_companion);
// - usage.db with other names is copied with its rows and log through SQLite
//   into a file of its own (copy_db_to_own_file), which reads a log with
//   other names there and writes none.
// A log or index with other names that a connection has open (the desktop's,
// in WAL mode) cannot change names under it: the whole database is copied
// then instead. Returns the damage found in a file with other names, which
// is then set aside whole, as a usage.db that is itself a link or not a
// regular file is (by the open that refuses it). An error when a name could
// not be put right (no room for a copy, an entry that can be neither moved
// nor removed).
Result<std::optional<std::string>> own_db_names(const fs::path& path, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  remove_copy_leftovers(path);
  const SharedDbEntry db = inspect_shared_db_entry(path);
  if (db.kind == Kind::Foreign) return std::optional<std::string>{};
  std::string wrong = path.filename().string(), problem = db.problem;
  bool copy_db = db.kind == Kind::MoreNames;
  std::optional<bool> in_use;
  const auto used = [&] {
    if (!in_use) in_use = wal_index_in_use(path);
    return *in_use;
  };
  for (const char* suffix : kDbCompanionSuffixes) {
    const fs::path companion = with_suffix(path, suffix);
    const SharedDbEntry e = inspect_shared_db_entry(companion);
    const std::string_view name = suffix;
    Status st;
    if (e.kind == Kind::Foreign) st = set_companion_aside(companion, path, e.problem, clock);
    // A journal is never in use beside a WAL database; the copy would play it
    // back into the old file.
    const bool through_copy =
        e.kind == Kind::MoreNames && name != "-journal" && (name == "-wal" ? copy_db || used() : used());
    if (through_copy) {
      if (!copy_db) wrong = companion.filename().string(), problem = e.problem;
      copy_db = true;
    } else if (e.kind == Kind::MoreNames) {
      st = own_companion(companion, suffix, path, e.problem, clock);
    }
    if (!st) return fail(st.error());
  }
  if (copy_db) return copy_db_to_own_file(path, wrong, problem, nullptr, false, clock);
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

void set_db_copy_step_hook(std::function<void(DbCopyStep)> hook) { copy_step_hook() = std::move(hook); }

Result<Db> open_loop_usage_db(const fs::path& path, Clock& clock, bool* names_failed) {
  if (names_failed) *names_failed = false;
  if (auto st = reach_db_folder(path); !st) return fail(st.error());
  auto own = own_db_names(path, clock);
  if (!own) {
    // The loop says why, once: it tries again at each flush.
    if (names_failed) *names_failed = true;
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
  if (auto moved = move_aside(path, *reason, clock); !moved) {
    if (names_failed) *names_failed = true;
    return fail(moved.error());
  }
  return with_loop_settings(open_usage_db(path));
}

Result<Db> open_usage_db_view(const fs::path& path) {
  using Kind = SharedDbEntry::Kind;
  if (const SharedDbEntry e = inspect_shared_db_entry(path); e.kind == Kind::Absent || e.kind == Kind::Foreign)
    return fail(e.problem.empty() ? path.string() + " does not exist" : e.problem);
  for (const char* suffix : kDbCompanionSuffixes)
    if (const SharedDbEntry e = inspect_shared_db_entry(with_suffix(path, suffix)); e.kind == Kind::Foreign)
      return fail(e.problem);
  auto resolved = resolve_shared_db_folder(path);
  if (!resolved) return fail(resolved.error());
  auto db = Db::open(*resolved, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (db) (void)db->busy_timeout(kUsageDbBusyMs);
  return db;
}

Result<bool> keep_db_names_right(Db& db, const fs::path& path, Clock& clock) {
  using Kind = SharedDbEntry::Kind;
  if (!db) return false;
  const SharedDbEntry file = inspect_shared_db_entry(path);
  // The path names another file, or nothing, or a link (to this file, maybe).
  const bool moved = shared_db_moved(db) || file.kind == Kind::Foreign || file.kind == Kind::Absent;
  std::string wrong = path.filename().string();
  std::string problem =
      moved ? fmt::format("{} no longer names the file the service has open", path.string()) : file.problem;
  bool copy = moved || file.kind == Kind::MoreNames;
  for (const char* suffix : kDbCompanionSuffixes) {
    const fs::path companion = with_suffix(path, suffix);
    const SharedDbEntry e = inspect_shared_db_entry(companion);
    if (e.kind == Kind::Absent || e.kind == Kind::Own) continue;
    // No connection uses a journal beside a database in WAL mode: a wrong
    // one only goes aside. A wrong log or index is laid over every new
    // connection's view of the file: the file gets new names instead.
    if (std::string_view(suffix) == "-journal") {
      if (auto st = set_companion_aside(companion, path, e.problem, clock); !st) return fail(st.error());
      continue;
    }
    if (!copy) wrong = companion.filename().string(), problem = e.problem;
    copy = true;
  }
  if (!copy) return false;
  // Whatever happens, the close writes nothing into the old file.
  sqlite3_db_config(db.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto copied = copy_db_to_own_file(path, wrong, problem, &db, moved, clock);
  db = Db();
  if (!copied) return fail(copied.error());
  // A damaged file found by the copy is set aside by the open, as at a start.
  auto reopened = open_loop_usage_db(path, clock);
  if (!reopened) return fail(reopened.error());
  db = std::move(*reopened);
  return true;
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
