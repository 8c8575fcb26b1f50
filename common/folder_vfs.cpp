#include "common/folder_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/files.h"

namespace brolt {
namespace {

constexpr std::string_view kProcFd = "/proc/self/fd/";

sqlite3_vfs* g_unix = nullptr;

// "/proc/self/fd/<digits>/<one name>"
bool is_folder_name(const char* path) {
  std::string_view p = path ? path : "";
  if (!p.starts_with(kProcFd)) return false;
  p.remove_prefix(kProcFd.size());
  size_t digits = 0;
  while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
  if (digits == 0 || digits >= p.size() || p[digits] != '/') return false;
  const std::string_view name = p.substr(digits + 1);
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The folder's descriptor of a name below /proc/self/fd/<folder>/, else -1.
int folder_of_name(const char* path) {
  if (!is_folder_name(path)) return -1;
  int fd = 0;
  for (const char* c = path + kProcFd.size(); *c != '/'; ++c) {
    if (fd > 100'000'000) return -1;
    fd = fd * 10 + (*c - '0');
  }
  return fd;
}

using OpenCall = int (*)(const char*, int, int);
OpenCall g_open = nullptr;  // the "unix" VFS's own open

// The file the last open_looked_at of this thread opened, for the VFS's
// xOpen around it: which file SQLite got, not what the name names later.
thread_local std::optional<FileId> t_opened;

// Every open of SQLite's "unix" VFS. A file named in a walked folder (the
// database, its log, its index, its journal) goes through open_judged, as
// every raw reader of the folder does: SQLite gets the very file looked at,
// however fast another account renames others into its name, and only a
// regular file the data group could read as well (read_as_shared), never a
// link (ELOOP) nor anything else (EACCES). A file the call makes (none at
// the name) is this program's own. The look's O_PATH descriptor drops none
// of the POSIX locks SQLite holds when it closes.
int open_looked_at(const char* path, int flags, int mode) {
  const int folder = folder_of_name(path);
  if (folder < 0 || (flags & O_EXCL) != 0) return g_open(path, flags, mode);
  auto file = open_judged(
      folder, path,
      JudgedOpen{
          .flags = flags, .mode = static_cast<mode_t>(mode), .names = OtherNames::SharedDb, .open_call = g_open});
  if (!file) {
    const int code = file.error().code;
    const bool judged = code == ELOOP || code == ESTALE || code == EINVAL || code == EMLINK || code == EACCES;
    errno = !judged ? code : code == ELOOP ? ELOOP : EACCES;
    return -1;
  }
  t_opened = file_id(file->st);
  return file->fd;
}

// Each file SQLite opens through this VFS wraps the one SQLite's "unix" VFS
// opened, which follows it in the same allocation.
struct FolderFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool log;  // a write-ahead log
  // The file's name and the file its judged open took (for a log: SQLite's
  // own check of a moved file looks at the main file alone).
  const char* name;
  std::optional<FileId> opened;
  // A read or a write of the log met its end before the frames the index
  // describes: the file is not the log the index was kept for.
  bool short_of_index;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FolderFile*>(f)->real; }

int file_close(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}

// SQLite reads a log only as far as the index says it reaches: a read that
// ends short of that means the file is not the log the index describes.
int file_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  auto* file = reinterpret_cast<FolderFile*>(f);
  const int rc = file->real->pMethods->xRead(file->real, buf, amount, offset);
  if (rc == SQLITE_IOERR_SHORT_READ && file->log) file->short_of_index = true;
  return rc;
}

// A log is only ever written at or before its end: a frame past it means the
// file at the log's name is not the log the index describes (it was removed
// or replaced, and this connection opened the new one). Writing there would
// put frames into a file other connections do not read them from.
int file_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  auto* file = reinterpret_cast<FolderFile*>(f);
  sqlite3_file* real = file->real;
  if (file->log && offset > 0) {
    sqlite3_int64 size = 0;
    if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || offset > size) {
      file->short_of_index = true;
      return SQLITE_IOERR_WRITE;
    }
  }
  return real->pMethods->xWrite(real, buf, amount, offset);
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xTruncate(real, size);
}

int file_sync(sqlite3_file* f, int flags) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xSync(real, flags);
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xFileSize(real, size);
}

int file_lock(sqlite3_file* f, int lock) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xLock(real, lock);
}

int file_unlock(sqlite3_file* f, int lock) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xUnlock(real, lock);
}

int file_check_reserved(sqlite3_file* f, int* out) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xCheckReservedLock(real, out);
}

std::optional<FileId> file_at(const char* name) {
  struct stat st {};
  if (!name || ::lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_id(st);
}

int file_control(sqlite3_file* f, int op, void* arg) {
  auto* file = reinterpret_cast<FolderFile*>(f);
  if (op == SQLITE_FCNTL_HAS_MOVED && file->log) {
    *static_cast<int*>(arg) = file->short_of_index || (file->opened && file_at(file->name) != file->opened);
    return SQLITE_OK;
  }
  return file->real->pMethods->xFileControl(file->real, op, arg);
}

int file_sector_size(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xSectorSize(real);
}

int file_device_characteristics(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  return real->pMethods->xDeviceCharacteristics(real);
}

int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* real = real_of(f);
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, page, size, extend, out);
}

int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* real = real_of(f);
  if (real->pMethods->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, n, flags);
}

void file_shm_barrier(sqlite3_file* f) {
  sqlite3_file* real = real_of(f);
  if (real->pMethods->iVersion >= 2) real->pMethods->xShmBarrier(real);
}

int file_shm_unmap(sqlite3_file* f, int delete_flag) {
  sqlite3_file* real = real_of(f);
  if (real->pMethods->iVersion < 2) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = real_of(f);
  if (real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, offset, amount, out);
}

int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = real_of(f);
  if (real->pMethods->iVersion < 3) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  static_assert(std::is_trivially_destructible_v<FolderFile>);
  auto* file = new (f) FolderFile{};
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->log = (flags & SQLITE_OPEN_WAL) != 0;
  std::memset(file->real, 0, static_cast<size_t>(g_unix->szOsFile));
  file->name = name;
  t_opened.reset();
  const int rc = g_unix->xOpen(g_unix, name, file->real, flags, out_flags);
  if (file->real->pMethods) file->base.pMethods = &kFileMethods;
  // A database file this process has open already may be served by a
  // descriptor SQLite kept: then the name tells which file it is.
  if (rc == SQLITE_OK) file->opened = t_opened ? t_opened : file_at(name);
  t_opened.reset();
  return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_unix->xDelete(g_unix, name, sync_dir); }

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_unix->xAccess(g_unix, name, flags, out);
}

// SQLite's own would read the /proc link and name the folder by its path.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (!is_folder_name(name)) return g_unix->xFullPathname(g_unix, name, size, out);
  const size_t len = std::strlen(name);
  if (len + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, len + 1);
  return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_unix->xDlOpen(g_unix, name); }
void vfs_dl_error(sqlite3_vfs*, int n, char* out) { g_unix->xDlError(g_unix, n, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_unix->xDlSym(g_unix, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_unix->xDlClose(g_unix, handle); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return g_unix->xRandomness(g_unix, n, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return g_unix->xSleep(g_unix, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) { return g_unix->xGetLastError(g_unix, n, out); }
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_unix->xCurrentTimeInt64(g_unix, out); }

constexpr const char* kName = "brolt-folder";

sqlite3_vfs g_vfs{};

}  // namespace

const char* folder_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    g_unix = sqlite3_vfs_find("unix");
    // Every open of the "unix" VFS goes through open_looked_at, which lets
    // a name outside a walked folder through as it is.
    g_open = reinterpret_cast<OpenCall>(g_unix->xGetSystemCall(g_unix, "open"));
    g_unix->xSetSystemCall(g_unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_looked_at));
    g_vfs = sqlite3_vfs{
        .iVersion = 2,
        .szOsFile = static_cast<int>(sizeof(FolderFile)) + g_unix->szOsFile,
        .mxPathname = g_unix->mxPathname,
        .pNext = nullptr,
        .zName = kName,
        .pAppData = nullptr,
        .xOpen = vfs_open,
        .xDelete = vfs_delete,
        .xAccess = vfs_access,
        .xFullPathname = vfs_full_pathname,
        .xDlOpen = vfs_dl_open,
        .xDlError = vfs_dl_error,
        .xDlSym = vfs_dl_sym,
        .xDlClose = vfs_dl_close,
        .xRandomness = vfs_randomness,
        .xSleep = vfs_sleep,
        .xCurrentTime = vfs_current_time,
        .xGetLastError = vfs_last_error,
        .xCurrentTimeInt64 = vfs_current_time64,
    };
    sqlite3_vfs_register(&g_vfs, 0);
  });
  return kName;
}

bool is_folder_wal(const sqlite3_file* file) {
  return file && file->pMethods == &kFileMethods && reinterpret_cast<const FolderFile*>(file)->log;
}

std::optional<FileId> folder_file_id(const sqlite3_file* file) {
  if (!file || file->pMethods != &kFileMethods) return std::nullopt;
  return reinterpret_cast<const FolderFile*>(file)->opened;
}

std::string folder_file_name(int folder_fd, std::string_view file) {
  return fmt::format("{}{}/{}", kProcFd, folder_fd, file);
}

}  // namespace brolt
