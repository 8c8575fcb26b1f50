/*
 * Shows SQLite a database file overlaid with page images from its log as one read-only database,
 * writing to neither. open_view leaves a Replay in g_opening, and vfs_open ties the new connection
 * to it on the same thread. From then on view_read serves each read, taking a page from the log
 * when the images list it and from the database otherwise. schema_as_replayed and
 * damage_as_replayed use such a view for one call and leave the descriptors open, while a
 * ReplayView keeps its view and owns its descriptors. A Replay must outlive the connection reading
 * it.
 */
#include "service/usage_db_replay.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/sqlite.h"
#include "service/usage_db_check.h"

namespace brolt {
namespace {

// What one open of the view reads: the file's own pages through `db`, or
// through `file` when given.
struct Replay {
  // -1 when `file` is given; view_read then never uses it.
  int db;
  int log;
  uint32_t page_size;
  // The database's length in pages as the view shows it, whatever the real file's size is.
  uint64_t pages;
  // Maps a page number, counted from 1, to the byte offset in `log` where that page's content
  // starts. Borrowed, so the map must stay in place while the view is open.
  const PageImages* images;
  sqlite3_file* file = nullptr;
};

// SQLite allocates szOsFile bytes and passes them around as a sqlite3_file, so `base` must stay
// the first member for the casts to hold.
struct ReplayFile {
  sqlite3_file base;
  const Replay* replay;
};

const Replay& replay_of(sqlite3_file* f) { return *reinterpret_cast<ReplayFile*>(f)->replay; }

// Reads the `n` bytes at `at` of `fd`, zeros past its end; false on an error.
bool read_at(int fd, unsigned char* out, size_t n, uint64_t at) {
  size_t done = 0;
  // pread may return fewer bytes than asked, so it is repeated until the range is full or the file
  // ends.
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  std::memset(out + done, 0, n - done);
  return true;
}

// The same through a connection's own handle of the file.
bool read_through(sqlite3_file* file, unsigned char* out, size_t n, uint64_t at) {
  const int rc = file->pMethods->xRead(file, out, static_cast<int>(n), static_cast<sqlite3_int64>(at));
  return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ;  // zeros past its end
}

// Splits a read at page borders, since neighbouring pages may come from different files. With
// 4096-byte pages, a read of 100 bytes at offset 4120 has in_page 24 and looks up page 4120 / 4096
// + 1 = 2; if the images put page 2 at 8000, the bytes come from offset 8024 of the log.
int view_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  const Replay& r = replay_of(f);
  auto* out = static_cast<unsigned char*>(buf);
  const uint64_t length = r.pages * r.page_size;
  for (uint64_t at = static_cast<uint64_t>(offset); at < static_cast<uint64_t>(offset) + amount;) {
    const size_t done = static_cast<size_t>(at - static_cast<uint64_t>(offset));
    // SQLite requires the rest of the buffer zeroed when it is told of a short read.
    if (at >= length) {
      std::memset(out + done, 0, static_cast<size_t>(amount) - done);
      return SQLITE_IOERR_SHORT_READ;
    }
    const uint64_t in_page = at % r.page_size;
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(r.page_size - in_page, static_cast<uint64_t>(offset) + amount - at));
    const auto image = r.images->find(static_cast<uint32_t>(at / r.page_size + 1));
    const bool ok = image != r.images->end() ? read_at(r.log, out + done, n, image->second + in_page)
                    : r.file                 ? read_through(r.file, out + done, n, at)
                                             : read_at(r.db, out + done, n, at);
    if (!ok) return SQLITE_IOERR_READ;
    at += n;
  }
  // Read as a database in rollback mode: SQLite then looks for no log.
  for (sqlite3_int64 i = 18; i <= 19; ++i)
    if (i >= offset && i < offset + amount) out[i - offset] = 1;
  return SQLITE_OK;
}

int view_file_size(sqlite3_file* f, sqlite3_int64* size) {
  const Replay& r = replay_of(f);
  *size = static_cast<sqlite3_int64>(r.pages) * r.page_size;
  return SQLITE_OK;
}

// Closes nothing: the descriptors belong to the caller or to ReplayView::State.
int view_close(sqlite3_file*) { return SQLITE_OK; }
int view_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int view_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int view_sync(sqlite3_file*, int) { return SQLITE_OK; }
int view_lock(sqlite3_file*, int) { return SQLITE_OK; }
int view_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int view_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int view_sector_size(sqlite3_file*) { return 512; }
// Nothing changes it meanwhile: no locks, no journal looked for.
int view_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Version 1 of the methods has no shared-memory or mapping calls, so every read of the file passes
// through view_read.
const sqlite3_io_methods kViewMethods = {
    1,
    view_close,
    view_read,
    view_write,
    view_truncate,
    view_sync,
    view_file_size,
    view_lock,
    view_lock,
    view_check_reserved,
    view_control,
    view_sector_size,
    view_characteristics,
};

// The view the open on this thread reads: SQLite opens the file within
// schema_as_replayed's call to open it.
thread_local const Replay* g_opening = nullptr;

int vfs_open(sqlite3_vfs*, sqlite3_filename, sqlite3_file* f, int flags, int* out_flags) {
  // SQLite calls xClose after a failed open unless pMethods is null, so it is cleared before the
  // first return.
  f->pMethods = nullptr;
  // Journals and temporary files are refused too, so a statement that needs a file on disk fails
  // here.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || !g_opening) return SQLITE_CANTOPEN;
  auto* file = reinterpret_cast<ReplayFile*>(f);
  file->replay = g_opening;
  file->base.pMethods = &kViewMethods;
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }
// Answers that no file exists, so SQLite finds no journal or log beside the view's made-up name.
int vfs_access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const size_t len = std::strlen(name);
  if (len + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, len + 1);
  return SQLITE_OK;
}
int vfs_randomness(sqlite3_vfs*, int n, char* out) {
  std::memset(out, 0, static_cast<size_t>(n));
  return n;
}
int vfs_sleep(sqlite3_vfs*, int micros) { return micros; }
int vfs_current_time(sqlite3_vfs*, double* out) {
  *out = 2440587.5;
  return SQLITE_OK;
}

constexpr const char* kVfsName = "brolt-replay";

const char* replay_vfs() {
  // SQLite keeps the pointer it is given at registration, so the struct must be static.
  static sqlite3_vfs vfs{};
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    vfs.iVersion = 1;
    vfs.szOsFile = sizeof(ReplayFile);
    vfs.mxPathname = 512;
    vfs.zName = kVfsName;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    // The 0 keeps this from becoming the default file system; only an open that names it gets it.
    sqlite3_vfs_register(&vfs, 0);
  });
  return kVfsName;
}

}  // namespace

namespace {

// A connection reading `replay` alone, or nothing when it cannot open.
std::optional<Db> open_view(const Replay& replay) {
  const char* vfs = replay_vfs();
  g_opening = &replay;
  auto view = Db::open("/replay", SQLITE_OPEN_READONLY, vfs);
  // The opened file holds its own pointer by now; clearing this makes a later open without a view
  // fail instead of reading a stale Replay.
  g_opening = nullptr;
  if (!view) return std::nullopt;
  // The schema's text is parsed, never run: nothing it names may act.
  sqlite3_db_config(view->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(view->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_limit(view->raw(), SQLITE_LIMIT_ATTACHED, 0);
  return std::move(*view);
}

}  // namespace

std::optional<std::set<SchemaEntry>> schema_as_replayed(int db, uint32_t page_size, uint64_t pages, int log,
                                                        const PageImages& images) {
  // Declared before `view`, so it is destroyed after the connection that reads it.
  const Replay replay{db, log, page_size, pages, &images};
  auto view = open_view(replay);
  if (!view) return std::nullopt;
  auto st = view->prepare("SELECT type, name, rootpage FROM sqlite_schema WHERE type IN ('table', 'index')");
  if (!st) return std::nullopt;
  std::set<SchemaEntry> entries;
  for (;;) {
    auto row = st->step();
    // A list cut short by an error would look like a complete schema, so it is dropped.
    if (!row) return std::nullopt;
    if (!*row) break;
    entries.emplace(st->col_text(0), st->col_text(1), st->col_int64(2));
  }
  return entries;
}

struct ReplayView::State {
  PageImages images;
  Replay replay;
  // Closes both descriptors, also when the view could not be opened: ReplayView::open takes them
  // over from the moment it builds the State.
  ~State() {
    for (int fd : {replay.db, replay.log})
      if (fd >= 0) ::close(fd);
  }
};

ReplayView::ReplayView(std::unique_ptr<State> state, Db db)
    : state_(std::move(state)), db_(std::make_unique<Db>(std::move(db))) {}
ReplayView::ReplayView(ReplayView&&) noexcept = default;
// The connection closes before what it reads goes.
ReplayView::~ReplayView() { db_.reset(); }

// Reads the database through another connection's handle, which stays that connection's and must
// remain open as long as the view. No second descriptor of the database is involved: closing one
// would drop the POSIX locks this process holds on the file.
std::optional<ReplayView> ReplayView::open(sqlite3_file* file, uint32_t page_size, uint64_t pages, int log,
                                           PageImages images) {
  auto state = std::make_unique<State>();
  state->images = std::move(images);
  // `images` points into the State itself, which lives on the heap so that the address survives
  // moves of the ReplayView.
  state->replay = Replay{-1, log, page_size, pages, &state->images, file};
  auto view = open_view(state->replay);
  if (!view) return std::nullopt;
  return ReplayView(std::move(state), std::move(*view));
}

std::optional<ReplayView> ReplayView::open(int db, uint32_t page_size, uint64_t pages, int log, PageImages images) {
  auto state = std::make_unique<State>();
  state->images = std::move(images);
  state->replay = Replay{db, log, page_size, pages, &state->images};
  auto view = open_view(state->replay);
  if (!view) return std::nullopt;
  return ReplayView(std::move(state), std::move(*view));
}

// Nothing is returned both when no damage was found and when the view could not be opened, so an
// empty answer does not prove the file sound.
std::optional<std::string> damage_as_replayed(int db, uint32_t page_size, uint64_t pages, int log,
                                              const PageImages& images) {
  const Replay replay{db, log, page_size, pages, &images};
  auto view = open_view(replay);
  if (!view) return std::nullopt;
  if (auto found = find_damage_at_open(*view)) return found;
  // Larger databases get only the checks made at open; one of exactly kWholeCheckMaxBytes is still
  // read whole.
  if (pages * page_size > kWholeCheckMaxBytes) return std::nullopt;
  return view->find_damage_anywhere();
}

}  // namespace brolt
