/*
 * Keeps the download totals, the finished downloads and the chosen folder in one SQLite file per
 * user. Readers and writers alike get their connection from open_store, which checks the folder
 * and the file's mode first, so no connection is shared between calls. create_download_store has
 * to run before the rest, because they expect its tables and the rows with id 1. When the store
 * can't be opened, reads fall back to defaults and a finished download goes unrecorded, while
 * saving a folder reports the error.
 */
#include "desktop/core/downloader/download_store.h"

#include "common/byte_units.h"
#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/files.h"
#include "common/sqlite.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/downloader_state.h"
#include "platform/disk_space.h"
#include "platform/user_dirs.h"

namespace brolt {

// Run in order at each creation call, so every statement must be harmless on a store that already
// has data. CHECK (id = 1) limits the statistics and settings tables to a single row, and INSERT
// OR IGNORE adds that row once without resetting its values later. Each INSERT has to follow the
// CREATE of its table.
static constexpr const char* kCreateBatch[] = {
    "CREATE TABLE IF NOT EXISTS downloader_stats (\n"
    "            id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "            total_bytes_downloaded INTEGER NOT NULL DEFAULT 0,\n"
    "            total_est_seconds_saved REAL NOT NULL DEFAULT 0.0,\n"
    "            completed_count INTEGER NOT NULL DEFAULT 0\n"
    "        )",
    "INSERT OR IGNORE INTO downloader_stats (id, total_bytes_downloaded, total_est_seconds_saved, completed_count)\n"
    "            VALUES (1, 0, 0.0, 0);",
    "CREATE TABLE IF NOT EXISTS download_history (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            filename TEXT NOT NULL,\n"
    "            url TEXT NOT NULL,\n"
    "            size_bytes INTEGER NOT NULL,\n"
    "            duration_secs REAL NOT NULL,\n"
    "            avg_speed_bps INTEGER NOT NULL,\n"
    "            connections INTEGER NOT NULL,\n"
    "            est_time_saved_secs REAL NOT NULL,\n"
    "            completed_at INTEGER NOT NULL,\n"
    "            dest_path TEXT DEFAULT ''\n"
    "        )",
    "CREATE TABLE IF NOT EXISTS downloader_settings (\n"
    "            id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "            custom_download_dir TEXT DEFAULT ''\n"
    "        )",
    "INSERT OR IGNORE INTO downloader_settings (id, custom_download_dir)\n"
    "            VALUES (1, '');",
};

// The per-user folder, owner-only. A folder of another account at that
// place (a shared temporary folder when there is no $HOME) is not used.
static Status ensure_private_folder(const fs::path& folder) {
  // The result of create_directories is not looked at, as the stat below decides: an existing
  // folder passes, and a failed creation shows up as stat's error.
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another account");
  // The mask 077 picks the group and other bits. A folder with 0755 gives 055 and is narrowed to
  // 0700; one with 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return {};
}

// The folder is checked before anything is created in it, so a refused folder leaves no database
// file behind.
static Result<Db> open_store() {
  const fs::path path = downloader_db_path();
  if (auto ok = ensure_private_folder(path.parent_path()); !ok) return fail(ok.error());
  // Created owner-only before SQLite opens it; its journals take its mode.
  // Only when missing: closing a descriptor of a file another connection of
  // this program has open would drop that connection's locks.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  // The descriptor serves only to create the file with mode 0600. On an existing store O_EXCL
  // makes the open fail, which is the usual case and no error here.
  if (fd >= 0) ::close(fd);
  auto db = Db::open_private(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  // Results then carry SQLite's detailed codes, such as SQLITE_BUSY_SNAPSHOT in place of plain
  // SQLITE_BUSY. The timeout of 5000 ms lets a call wait for a lock held by another connection,
  // which can happen because each operation opens its own.
  sqlite3_extended_result_codes(db->raw(), 1);
  (void)db->busy_timeout(5000);
  return db;
}

// Largest machine-wide brolt.db taken over; one holds a few hundred bytes
// per finished download.
static constexpr size_t kImportCap = 64 << 20;

// Copies the machine-wide brolt.db of earlier versions to `copy` when it is
// this account's own file; any other file there is not read.
static bool copy_machine_store(const fs::path& copy) {
  // An empty file counts as nothing to import. The order of the tests matters, since the bytes may
  // only be used once the read has succeeded.
  auto bytes = read_shared_file(machine_downloader_db_path(), kImportCap, ::geteuid(), OtherNames::ReadShared);
  return bytes && !bytes->empty() && write_file_atomic(copy, *bytes, 0600).has_value();
}

// A one-time import, when this account has no store of its own yet: the
// statistics, the history, and the download folder when it is this
// account's own folder.
static void import_machine_store(Db& db) {
  // The copy lies beside the store, in the folder that open_store has already made owner-only, and
  // the import attaches this copy, not the shared file.
  const fs::path copy = downloader_db_path().parent_path() / "brolt.db.import";
  if (!copy_machine_store(copy)) return;
  // Every account in the group could write the old file: only its values
  // are copied (the connection trusts no schema).
  if (db.attach(copy, "old")) {
    (void)db.exec(
        "UPDATE downloader_stats SET\n"
        "  total_bytes_downloaded = (SELECT total_bytes_downloaded FROM old.downloader_stats WHERE id = 1),\n"
        "  total_est_seconds_saved = (SELECT total_est_seconds_saved FROM old.downloader_stats WHERE id = 1),\n"
        "  completed_count = (SELECT completed_count FROM old.downloader_stats WHERE id = 1)\n"
        "WHERE id = 1 AND EXISTS (SELECT 1 FROM old.downloader_stats WHERE id = 1\n"
        "  AND typeof(total_bytes_downloaded) = 'integer' AND typeof(completed_count) = 'integer'\n"
        "  AND typeof(total_est_seconds_saved) IN ('real', 'integer'))");
    // The columns both kinds of old store have. The list goes into each statement twice through
    // {0}, so target and source columns line up by position. Naming dest_path makes the first
    // statement fail as a whole on an older table, and the second then copies the rows without it.
    // OR IGNORE skips a row whose id is already present.
    const char* columns =
        "id, filename, url, size_bytes, duration_secs, avg_speed_bps, connections, est_time_saved_secs, completed_at";
    if (!db.exec(fmt::format(
            "INSERT OR IGNORE INTO download_history ({0}, dest_path) SELECT {0}, dest_path FROM old.download_history",
            columns))) {
      // A store from before dest_path.
      (void)db.exec(
          fmt::format("INSERT OR IGNORE INTO download_history ({0}) SELECT {0} FROM old.download_history", columns));
    }
    // Read into a plain string first, because the folder is used only after the old store is
    // detached. The statement lives in the scope of the if, so it is gone by then; SQLite refuses
    // to detach a database that still has a read open.
    std::optional<std::string> folder;
    if (auto st = db.prepare("SELECT custom_download_dir FROM old.downloader_settings WHERE id = 1")) {
      if (auto row = st->step(); row && *row && sqlite3_column_type(st->raw(), 0) == SQLITE_TEXT) {
        folder = trim_white_space(st->col_text(0));
      }
    }
    (void)db.exec("DETACH DATABASE old");
    // Tested here because store_download_directory would create a missing folder. An old setting
    // that names a vanished folder, or one of another account, is dropped and the usual default
    // applies.
    struct stat fst {};
    if (folder && !folder->empty() && ::stat(folder->c_str(), &fst) == 0 && S_ISDIR(fst.st_mode) &&
        fst.st_uid == ::geteuid()) {
      (void)store_download_directory(*folder);
    }
  }
  // Reached whether or not the attach worked, so the copy does not outlive the import.
  std::error_code ec;
  fs::remove(copy, ec);
}

void create_download_store() {
  std::error_code ec;
  // Must be asked before open_store, which creates the file; afterwards the store would never look
  // new and the import would not run.
  const bool fresh = !fs::exists(downloader_db_path(), ec);
  auto db = open_store();
  if (!db) return;
  // A failed statement ends the batch, but the steps after it still run. The ALTER fails with a
  // duplicate column on a table that already has dest_path, which is the normal case, so its
  // result is dropped.
  for (const char* sql : kCreateBatch) {
    if (!db->exec(sql)) break;
  }
  (void)db->exec("ALTER TABLE download_history ADD COLUMN dest_path TEXT DEFAULT ''");
  // Comes last because it updates the statistics row and fills the tables created above.
  if (fresh) import_machine_store(*db);
}

// The listener fields are set before the database is touched, so each early return below still
// carries them.
DownloaderStats read_downloader_stats(const DownloaderState& state) {
  DownloaderStats s;
  s.listener_port = state.listener_port();
  s.listener_active = state.listener_active();
  s.last_extension_ping = state.last_extension_ping();
  auto db = open_store();
  if (!db) return s;
  auto st = db->prepare(
      "SELECT total_bytes_downloaded, total_est_seconds_saved, completed_count FROM downloader_stats WHERE id = 1");
  if (!st) return s;
  auto row = st->step();
  if (!row || !*row) return s;
  auto is_int = [&](int i) { return sqlite3_column_type(st->raw(), i) == SQLITE_INTEGER; };
  int t1 = sqlite3_column_type(st->raw(), 1);
  // SQLite can hold text or a blob in a column declared INTEGER, hence the check of the stored
  // types. One wrong type discards all three counters, so the caller never sees a mix of real and
  // default values.
  if (!is_int(0) || !is_int(2) || (t1 != SQLITE_FLOAT && t1 != SQLITE_INTEGER)) return s;
  s.total_bytes_downloaded = static_cast<uint64_t>(st->col_int64(0));
  s.total_est_seconds_saved = st->col_double(1);
  s.completed_count = static_cast<uint64_t>(st->col_int64(2));
  return s;
}

// Gives the newest downloads first, at most 50. Rows of the wrong type are skipped after the limit
// applies, so the list can be shorter even when more rows exist.
std::vector<DownloadHistoryEntry> read_download_history() {
  std::vector<DownloadHistoryEntry> out;
  auto db = open_store();
  if (!db) return out;
  auto st = db->prepare(
      "SELECT id, filename, url, size_bytes, duration_secs, avg_speed_bps, connections, est_time_saved_secs, "
      "completed_at, dest_path\n"
      "             FROM download_history ORDER BY completed_at DESC LIMIT 50");
  if (!st) return out;
  // Resolved once ahead of the loop, since each call opens another connection and looks at the
  // disk.
  fs::path folder = resolve_download_directory();
  sqlite3_stmt* raw = st->raw();
  auto type = [&](int i) { return sqlite3_column_type(raw, i); };
  while (true) {
    auto row = st->step();
    // A failed step ends the loop just as the last row does, and the rows read so far are
    // returned.
    if (!row || !*row) break;
    // The numbers are positions in the SELECT above, from 0 for id to 9 for dest_path. A column
    // added or moved there shifts them here and in the reads below.
    bool ok = type(0) == SQLITE_TEXT && type(1) == SQLITE_TEXT && type(2) == SQLITE_TEXT;
    for (int i : {3, 5, 6, 8}) ok = ok && type(i) == SQLITE_INTEGER;
    for (int i : {4, 7}) ok = ok && (type(i) == SQLITE_FLOAT || type(i) == SQLITE_INTEGER);
    if (!ok) continue;
    DownloadHistoryEntry e;
    e.id = st->col_text(0);
    e.filename = st->col_text(1);
    e.url = st->col_text(2);
    e.size_bytes = static_cast<uint64_t>(st->col_int64(3));
    e.duration_secs = st->col_double(4);
    e.avg_speed_bps = static_cast<uint64_t>(st->col_int64(5));
    e.connections = static_cast<uint64_t>(st->col_int64(6));
    e.est_time_saved_secs = st->col_double(7);
    e.completed_at = st->col_int64(8);
    std::string dest = type(9) == SQLITE_TEXT ? st->col_text(9) : std::string();
    // Rows without a recorded path get one from the current download folder: "a.zip" with the
    // folder /home/u/Downloads becomes /home/u/Downloads/a.zip.
    if (trim_white_space(dest).empty()) dest = (folder / e.filename).string();
    e.dest_path = dest;
    out.push_back(std::move(e));
  }
  return out;
}

// Totals and history are two separate statements, each tried whatever became of the other. Errors
// are dropped, so trouble with the store does not reach the caller.
void record_completed_download(const DownloadHistoryEntry& e) {
  auto db = open_store();
  if (!db) return;
  if (auto st = db->prepare("UPDATE downloader_stats\n"
                            "             SET total_bytes_downloaded = total_bytes_downloaded + ?1,\n"
                            "                 total_est_seconds_saved = total_est_seconds_saved + ?2,\n"
                            "                 completed_count = completed_count + 1\n"
                            "             WHERE id = 1")) {
    // SQLite integers are signed 64-bit, hence the casts of the unsigned sizes here and below.
    st->bind_all(static_cast<int64_t>(e.size_bytes), e.est_time_saved_secs);
    (void)st->run();
  }
  if (auto st = db->prepare("INSERT INTO download_history (id, filename, url, size_bytes, duration_secs, "
                            "avg_speed_bps, connections, est_time_saved_secs, completed_at, dest_path)\n"
                            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")) {
    st->bind_all(e.id, e.filename, e.url, static_cast<int64_t>(e.size_bytes), e.duration_secs,
                 static_cast<int64_t>(e.avg_speed_bps), static_cast<int64_t>(e.connections), e.est_time_saved_secs,
                 e.completed_at, e.dest_path);
    (void)st->run();
  }
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// folder.
static bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The user's download folder as the desktop's user-dirs settings name it.
static std::optional<fs::path> user_download_folder() {
  // Without HOME neither choice is tried, and the caller goes on to its own fallback.
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  if (auto xdg = xdg_download_dir()) return xdg;
  return fs::path(*home) / "Downloads";
}

// Tries the stored folder, then the desktop's, then one in the program's data folder. The first
// two count only if they exist at this moment.
fs::path resolve_download_directory() {
  if (auto db = open_store()) {
    if (auto st = db->prepare("SELECT custom_download_dir FROM downloader_settings WHERE id = 1")) {
      auto row = st->step();
      if (row && *row && sqlite3_column_type(st->raw(), 0) == SQLITE_TEXT) {
        std::string folder = trim_white_space(st->col_text(0));
        // A stored folder that is gone is passed over but not erased, so it applies again once it
        // is back, for instance on a drive mounted later.
        if (!folder.empty() && is_dir(folder)) return folder;
      }
    }
  }
  if (auto d = user_download_folder(); d && is_dir(*d)) return *d;
  // Last resort, created on demand. A failed creation is not reported, so callers can't take the
  // folder's existence for granted.
  fs::path fallback = user_data_dir() / "Downloads";
  std::error_code ec;
  fs::create_directories(fallback, ec);
  return fallback;
}

Status store_download_directory(const std::string& folder) {
  // A relative folder would depend on the program's working directory.
  fs::path p(folder);
  if (folder.empty() || !p.is_absolute()) return fail("Target folder does not exist or is not a directory");
  std::error_code ec;
  // Creation errors are left to the is_dir test below, which also catches a path that names an
  // ordinary file. The folder is made before the setting is saved, so it stays even if saving
  // fails.
  if (!fs::exists(p, ec)) fs::create_directories(p, ec);
  if (!is_dir(p)) return fail("Target folder does not exist or is not a directory");
  auto db = open_store();
  if (!db) return fail("Failed to open DB: " + db.error());
  auto st = db->prepare("UPDATE downloader_settings SET custom_download_dir = ?1 WHERE id = 1");
  if (!st) return fail("Failed to save custom folder: " + st.error());
  st->bind_all(folder);
  if (auto ok = st->run(); !ok) return fail("Failed to save custom folder: " + ok.error());
  return {};
}

std::optional<uint64_t> query_free_space(const fs::path& path) { return system_disk_space()->free_bytes(path); }

// 1610612736 bytes are 1.5 times 2^30 and give "1.50".
std::string gigabytes_text(uint64_t bytes) { return fmt::format("{:.2f}", in_gib(bytes)); }

}  // namespace brolt
