#include "common/shared_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/safe_folder.h"

namespace brolt {

SharedDbEntry inspect_shared_db_entry(const fs::path& path) {
  using Kind = SharedDbEntry::Kind;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return {Kind::Foreign, fmt::format("{} is a link, not followed", path.string())};
  if (!S_ISREG(st.st_mode)) return {Kind::Foreign, fmt::format("{} is not a regular file", path.string())};
  if (st.st_nlink != 1) return {Kind::MoreNames, fmt::format("{} has {} links", path.string(), st.st_nlink)};
  return {Kind::Own, ""};
}

Status check_shared_db_files(const fs::path& path) {
  const auto check = [](const fs::path& f) -> Status {
    SharedDbEntry e = inspect_shared_db_entry(f);
    if (!e.problem.empty()) return fail(e.problem);
    return {};
  };
  if (auto st = check(path); !st) return st;
  for (const char* suffix : kDbCompanionSuffixes) {
    fs::path f = path;
    f += suffix;
    if (auto st = check(f); !st) return st;
  }
  return {};
}

bool shared_db_entry_exists(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

Result<fs::path> resolve_shared_db_folder(const fs::path& path) {
  if (path.empty() || !path.has_filename()) return fail(fmt::format("{} names no file", path.string()));
  auto folder = open_safe_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!folder) return fail(folder.error());
  return folder->path() / path.filename();
}

namespace {

bool file_moved(sqlite3* db) {
  int moved = 0;
  return db && sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

Status names_right(sqlite3* db) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (!file || !*file) return fail("no database file is open");
  if (file_moved(db)) return fail(fmt::format("{} is no longer the file this connection has open", file));
  return check_shared_db_files(file);
}

// The commit hook of read-write connections; its argument is the connection.
int refuse_commit_past_wrong_names(void* db) { return names_right(static_cast<sqlite3*>(db)) ? 0 : 1; }

}  // namespace

Result<Db> open_shared_db(const fs::path& path, int flags) {
  auto resolved = resolve_shared_db_folder(path);
  if (!resolved) return fail(resolved.error());
  if (auto st = check_shared_db_files(path); !st) return fail(st.error());
  auto db = Db::open(*resolved, flags | SQLITE_OPEN_NOFOLLOW);
  if (db && (flags & SQLITE_OPEN_READWRITE)) sqlite3_commit_hook(db->raw(), &refuse_commit_past_wrong_names, db->raw());
  return db;
}

bool shared_db_moved(Db& db) { return file_moved(db.raw()); }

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
