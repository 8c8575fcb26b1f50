// File helpers: whole-file reads, atomic replacement, and the safe open and
// read of files in a folder that other accounts can write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

Result<std::string> read_file(const fs::path& path);

// How an atomic write places its file.
struct AtomicWrite {
  mode_t mode = 0644;                 // rights of the new file, not narrowed by the umask
  bool keep_existing_rights = false;  // take mode (and, as root, owner) from the file being replaced
  bool replace = true;                // false: never replace, so of two creators exactly one wins
};

// Why an atomic write failed: at which step, and the errno.
struct AtomicWriteError {
  enum class Step { Create, Write, Replace } step;
  int code = 0;
};

// The one way to write a file that others read: a temporary file beside `path`,
// written whole and fsync'ed, then renamed into place, so a reader sees the old
// file or the new one, never a part. Links are never followed.
std::expected<void, AtomicWriteError> write_atomically(const fs::path& path, std::string_view contents,
                                                       const AtomicWrite& how = {});

// write_atomically with the failure as "cannot create|write|replace <path>: <error>".
Status write_file_atomic(const fs::path& path, std::string_view contents, mode_t mode = 0644);
// Like write_file_atomic, but never replaces: fails (errno EEXIST in the
// message) when `path` already exists, so of two creators exactly one wins.
Status write_file_new(const fs::path& path, std::string_view contents, mode_t mode = 0644);

// The most a small file of the shared data folder (config.json, registry.json,
// device_id) or the per-user folder (auth.json) may hold before it is refused.
inline constexpr std::size_t kSmallFileMaxBytes = 256 * 1024;

// Why a file in a folder other accounts can write was not opened or read.
struct SharedFileError {
  // errno: ENOENT (or ENOTDIR) missing, ELOOP a link, EINVAL not a regular file or linked
  // elsewhere, EFBIG over the size cap, EPERM another owner; else the I/O error.
  int code = 0;
  std::string message;  // for a log line: "/var/lib/brolt/config.json is a FIFO, not a regular file"
  bool missing() const { return code == ENOENT || code == ENOTDIR; }
};

template <class T>
using SharedFileResult = std::expected<T, SharedFileError>;

// Safe open of a file another account can write: its folder reached by
// open_safe_folder (a link another account owns on the way is refused,
// ELOOP), then O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC, then refuses anything but a
// regular file with one link (and another owner than `owner` when given);
// the descriptor comes back in blocking mode.
SharedFileResult<int> open_shared_file(const fs::path& path, int flags, mode_t mode = 0644,
                                       std::optional<uid_t> owner = std::nullopt);
// The same for `path`'s file name in the folder `dirfd` holds (an
// open_safe_folder descriptor); `path` names it in the messages.
SharedFileResult<int> open_shared_file_at(int dirfd, const fs::path& path, int flags, mode_t mode = 0644,
                                          std::optional<uid_t> owner = std::nullopt);

// Safe read of a whole file another account can write: open_shared_file, then
// refuses more than `max_bytes` (a huge or sparse file costs nothing).
SharedFileResult<std::string> read_shared_file(const fs::path& path, std::size_t max_bytes = kSmallFileMaxBytes,
                                               std::optional<uid_t> owner = std::nullopt);

// Steps on one name in a folder other accounts can write, its folder
// reached by open_safe_folder (in the service, from its pinned walk): never
// by the path again. 0 or the errno (a refused way to the folder: ELOOP).
int lstat_shared(const fs::path& path, struct stat& st);
int unlink_shared(const fs::path& path);
// Both names in one folder (EXDEV otherwise); replaces what `to` names.
int rename_shared(const fs::path& from, const fs::path& to);

// Which version of a file is at a path (not followed, its folder walked as
// above): a rewrite or a replacement changes it.
struct FileStamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const fs::path& path);

// Writes all of `data`, retrying short writes; false on error.
bool write_all(int fd, std::string_view data);

}  // namespace brolt
