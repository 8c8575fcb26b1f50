#include "common/shared_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/folder_vfs.h"

namespace brolt {

fs::path SharedDbPlace::shown_with(std::string_view suffix) const {
  fs::path p = shown;
  p += std::string(suffix);
  return p;
}

std::string SharedDbPlace::sqlite_name(std::string_view suffix) const { return folder_file_name(fd(), with(suffix)); }

Result<SharedDbPlace> reach_shared_db(const fs::path& path, bool make_missing, int* err) {
  if (path.empty() || !path.has_filename()) {
    if (err) *err = EINVAL;
    return fail(fmt::format("{} names no file", path.string()));
  }
  auto folder = open_safe_folder(path.has_parent_path() ? path.parent_path() : fs::path("."), make_missing, err);
  if (!folder) return fail(folder.error());
  return SharedDbPlace{std::make_shared<const SafeFolder>(std::move(*folder)), path.filename().string(), path};
}

SharedDbEntry inspect_shared_db_entry(const SharedDbPlace& place, std::string_view suffix) {
  using Kind = SharedDbEntry::Kind;
  struct stat st {};
  if (::fstatat(place.fd(), place.with(suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string shown = place.shown_with(suffix).string();
  if (S_ISLNK(st.st_mode)) return {Kind::Foreign, fmt::format("{} is a link, not followed", shown)};
  if (!S_ISREG(st.st_mode)) return {Kind::Foreign, fmt::format("{} is not a regular file", shown)};
  if (st.st_nlink != 1) return {Kind::MoreNames, fmt::format("{} has {} links", shown, st.st_nlink)};
  return {Kind::Own, ""};
}

SharedDbEntry inspect_shared_db_entry(const fs::path& path) {
  auto place = reach_shared_db(path);
  if (!place) return {};
  return inspect_shared_db_entry(*place);
}

Status check_shared_db_files(const SharedDbPlace& place) {
  if (SharedDbEntry e = inspect_shared_db_entry(place); !e.problem.empty()) return fail(e.problem);
  for (const char* suffix : kDbCompanionSuffixes)
    if (SharedDbEntry e = inspect_shared_db_entry(place, suffix); !e.problem.empty()) return fail(e.problem);
  return {};
}

Status check_shared_db_files(const fs::path& path) {
  auto place = reach_shared_db(path);
  if (!place) return fail(place.error());
  return check_shared_db_files(*place);
}

std::optional<std::string> unshared_db_entry(const SharedDbPlace& place, std::string_view suffix) {
  if (entry_read_as_shared(place.fd(), place.with(suffix)).value_or(true)) return std::nullopt;
  return fmt::format("{} is not readable by the data group", place.shown_with(suffix).string());
}

Status check_shared_db_readers(const SharedDbPlace& place) {
  if (auto unread = unshared_db_entry(place)) return fail(*unread);
  for (const char* suffix : kDbCompanionSuffixes)
    if (auto unread = unshared_db_entry(place, suffix)) return fail(*unread);
  return {};
}

bool shared_db_entry_exists(const SharedDbPlace& place, std::string_view suffix) {
  struct stat st {};
  return ::fstatat(place.fd(), place.with(suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool shared_db_entry_exists(const fs::path& path) {
  if (auto place = reach_shared_db(path)) return shared_db_entry_exists(*place);
  // A way that is refused is no answer: the open that follows says why.
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool file_moved(sqlite3* db) {
  int moved = 0;
  return db && sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

// The log (or rollback journal) the connection has open.
sqlite3_file* open_log(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, static_cast<void*>(&log)) != SQLITE_OK ||
      !log || !log->pMethods)
    return nullptr;
  return log;
}

std::optional<WalIndexHeader> index_header(sqlite3* db) {
  // Only a connection with its log open in WAL mode has its index mapped:
  // asking another one would open the index.
  if (!is_folder_wal(open_log(db))) return std::nullopt;
  sqlite3_file* main = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&main)) != SQLITE_OK || !main ||
      !main->pMethods || main->pMethods->iVersion < 2)
    return std::nullopt;
  // Region 0 of the index begins with its header twice (SQLite writes the
  // second copy first), each 48 bytes in this machine's byte order: the
  // page size at 14 (1 for 64 KiB), the last frame at 16, the log's salts
  // at 32, "initialized" at 12; then the frames backfilled, at 96.
  constexpr size_t kHeader = 48;
  void volatile* region = nullptr;
  if (main->pMethods->xShmMap(main, 0, 32768, 0, &region) != SQLITE_OK || !region) return std::nullopt;
  unsigned char copies[2 * kHeader + 4];
  for (size_t i = 0; i < sizeof copies; ++i) copies[i] = static_cast<volatile unsigned char*>(region)[i];
  if (std::memcmp(copies, copies + kHeader, kHeader) != 0 || copies[12] != 1) return std::nullopt;
  WalIndexHeader h;
  std::memcpy(&h.backfilled, copies + 2 * kHeader, sizeof h.backfilled);
  uint16_t page = 0;
  std::memcpy(&page, copies + 14, sizeof page);
  h.page_size = page == 1 ? 65536 : page;
  std::memcpy(&h.frames, copies + 16, sizeof h.frames);
  std::memcpy(h.salts, copies + 32, sizeof h.salts);
  return h;
}

// A log ends before frames its index says it holds that the file lacks yet
// (SQLite only ever writes a frame before the index counts it, and cuts a
// log back only to what the index still counts). Frames a checkpoint wrote
// into the file are read from there: a log laid down anew at the name after
// all of them were is started over by the next writer, as SQLite does.
bool log_short_of_index(sqlite3* db, sqlite3_file* log) {
  const auto header = index_header(db);
  if (!header || header->frames == 0 || header->backfilled >= header->frames) return false;
  sqlite3_int64 size = 0;
  if (log->pMethods->xFileSize(log, &size) != SQLITE_OK) return false;
  return size < 32 + sqlite3_int64{header->frames} * (24 + sqlite3_int64{header->page_size});
}

// The log the connection has open, asked the same question through its own
// methods (which also say when it met its end early), or shorter than the
// index describes.
bool log_moved(sqlite3* db) {
  sqlite3_file* log = open_log(db);
  if (!log) return false;
  int moved = 0;
  if (log->pMethods->xFileControl(log, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0) return true;
  return log_short_of_index(db, log);
}

// What a read-write connection's commit hook looks at.
struct CommitCheck {
  SharedDbPlace place;
  sqlite3* db = nullptr;
};

Status names_right(const CommitCheck& check) {
  if (file_moved(check.db))
    return fail(fmt::format("{} is no longer the file this connection has open", check.place.shown.string()));
  if (log_moved(check.db))
    return fail(fmt::format("{} is no longer the log this connection writes", check.place.shown_with("-wal").string()));
  return check_shared_db_files(check.place);
}

int refuse_commit_past_wrong_names(void* check) { return names_right(*static_cast<CommitCheck*>(check)) ? 0 : 1; }

}  // namespace

Result<Db> open_shared_db(const SharedDbPlace& place, int flags) {
  if (auto st = check_shared_db_files(place); !st) return fail(st.error());
  if (auto st = check_shared_db_readers(place); !st) return fail(st.error());
  // The connection keeps the folder's descriptor its names go through.
  const bool writes = (flags & SQLITE_OPEN_READWRITE) != 0;
  auto check = writes ? std::make_shared<CommitCheck>(CommitCheck{place}) : nullptr;
  std::shared_ptr<const void> keep = check ? std::shared_ptr<const void>(check) : place.folder;
  auto db = Db::open(place.sqlite_name(), flags | SQLITE_OPEN_NOFOLLOW, folder_vfs_name(), std::move(keep));
  if (db && check) {
    check->db = db->raw();
    sqlite3_commit_hook(db->raw(), &refuse_commit_past_wrong_names, check.get());
  }
  return db;
}

Result<Db> open_shared_db(const fs::path& path, int flags) {
  auto place = reach_shared_db(path);
  if (!place) return fail(place.error());
  return open_shared_db(*place, flags);
}

void leave_damage_mark(const SharedDbPlace& place) {
  auto made = open_shared_file_at(place.fd(), place.shown_with(kDamageMarkSuffix), O_RDONLY | O_CREAT | O_EXCL, 0664);
  if (made) ::close(*made);
}

void mark_damage_when_seen(Db& db, const SharedDbPlace& place) {
  // A file the service set aside while this connection had it open is no
  // longer the one at the name: its damage is no news to the service.
  db.on_damage([place, raw = db.raw()] {
    if (!file_moved(raw)) leave_damage_mark(place);
  });
}

bool shared_db_moved(Db& db) { return file_moved(db.raw()); }

bool shared_db_moved(Db& db, const SharedDbPlace& place) {
  if (file_moved(db.raw())) return true;
  // The connection's name goes through the folder it was opened in.
  const char* name = db ? sqlite3_db_filename(db.raw(), "main") : nullptr;
  struct stat opened {
  }, at{};
  if (!name || *name == '\0' || ::lstat(name, &opened) != 0 ||
      ::fstatat(place.fd(), place.name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0)
    return true;
  return opened.st_dev != at.st_dev || opened.st_ino != at.st_ino;
}

std::optional<FileId> shared_db_file(Db& db) {
  sqlite3_file* main = nullptr;
  if (!db || sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&main)) != SQLITE_OK)
    return std::nullopt;
  return folder_file_id(main);
}

std::optional<FileId> shared_db_log_file(Db& db) { return folder_file_id(open_log(db.raw())); }

bool shared_db_log_moved(Db& db) { return log_moved(db.raw()); }

std::optional<WalIndexHeader> shared_db_index_header(Db& db) { return index_header(db.raw()); }

bool commit_refused_for_names(Db& db) {
  if (!db) return false;
  const int code = sqlite3_extended_errcode(db.raw());
  return code == SQLITE_CONSTRAINT_COMMITHOOK || ((code & 0xff) == SQLITE_IOERR && log_moved(db.raw()));
}

Result<std::string> switch_to_wal(Db& db, std::chrono::milliseconds wait) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point until = Steady::now() + wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    auto stmt = db.prepare("PRAGMA journal_mode=WAL;");
    Result<bool> row = stmt ? stmt->step() : Result<bool>(fail(stmt.error()));
    if (row && *row) return stmt->col_text(0);
    if (row) return fail("Query returned no rows");
    const bool busy = (sqlite3_errcode(db.raw()) & 0xff) == SQLITE_BUSY;
    const Steady::time_point now = Steady::now();
    if (!busy || now >= until) return fail(row.error());
    std::this_thread::sleep_for(std::min<Steady::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace brolt
