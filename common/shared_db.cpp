#include "common/shared_db.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

// The log (or rollback journal) the connection has open, asked the same
// question through its own methods.
bool log_moved(sqlite3* db) {
  sqlite3_file* log = nullptr;
  if (!db || sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, static_cast<void*>(&log)) != SQLITE_OK ||
      !log || !log->pMethods)
    return false;
  int moved = 0;
  return log->pMethods->xFileControl(log, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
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

bool shared_db_moved(Db& db) { return file_moved(db.raw()); }

bool shared_db_log_moved(Db& db) { return log_moved(db.raw()); }

bool commit_refused_for_names(Db& db) {
  return db && sqlite3_extended_errcode(db.raw()) == SQLITE_CONSTRAINT_COMMITHOOK;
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
