// File helpers: whole-file reads, atomic replacement, and the safe open and
// read of files in a folder that other accounts can write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
  // A descriptor of the file at the name: the new file takes its rights
  // (owner, group, mode and access ACL, so nobody reads the new file who
  // could not read the old one) and its place, but only while the name still
  // names that very file. A file another writer put there meanwhile stays
  // (Replace, EAGAIN); rights this account cannot give fail the write (EPERM).
  int take_place_of = -1;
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
  // errno: ENOENT (or ENOTDIR) missing, ELOOP a link, EINVAL not a regular file, EMLINK
  // other names as well, EFBIG over the size cap, EPERM another owner; else the I/O error.
  int code = 0;
  std::string message;  // for a log line: "/var/lib/brolt/config.json is a FIFO, not a regular file"
  bool missing() const { return code == ENOENT || code == ENOTDIR; }
};

template <class T>
using SharedFileResult = std::expected<T, SharedFileError>;

// Which files a read takes. A write never goes into a file with other names
// as well (an administrator's `cp -al` or `ln`): they would change too.
enum class OtherNames {
  // One name only; whatever the file's rights.
  Refuse,
  // A file of the shared folder's own: read only when its content is no more
  // private than one of ours there (read_as_shared), and then with other
  // names as well. One the group could not read is refused (with other
  // names EMLINK, else EACCES "not readable by the data group"): what its
  // owner kept from the group is not ours, and nothing of it may reach a
  // file the group reads.
  ReadShared,
  // usage.db and its companions, as SQLite and every raw reader of them
  // open them: only what a member of the group may read (read_as_shared),
  // whatever the access, and with other names as well (the start gives each
  // name a file of its own through these very opens).
  SharedDb,
};

// Whether a file held by `fd` (its stat `st`, in the folder `dirfd` holds;
// an O_PATH descriptor too) may be read as one of the shared folder's own:
// the members of the folder's group may read it (by an entry naming the
// group, within the mask; by everyone's rights only when no entry names the
// group), or, in a program not running as root, it is this account's own. Root's own files in a shared folder
// are all made for the group to read: a root-only one there is none of
// ours, and a member may have moved or linked it in.
bool read_as_shared(int dirfd, int fd, const struct stat& st);

// read_as_shared for the entry `name` of the folder `dirfd` holds (not
// followed), looked at through an O_PATH descriptor: the file is not opened
// for reading, and closing that descriptor drops no POSIX lock this process
// holds on it (a database SQLite has open). Nothing when the entry is
// missing or no regular file.
std::optional<bool> entry_read_as_shared(int dirfd, const std::string& name);

// Which file a look or an open found: a rename in its place, or an
// exchange, leaves another file at the name.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
inline FileId file_id(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// How open_judged judges and opens the file at a name.
struct JudgedOpen {
  int flags = O_RDONLY;  // open(2)'s; with O_CREAT a file is made where none is
  mode_t mode = 0644;    // a made file's, as open(2) takes it
  OtherNames names = OtherNames::Refuse;
  std::optional<uid_t> owner;  // another owner is refused (EPERM)
  // The file a look or an open judged before, which this open stands for:
  // another one at the name now is refused (ESTALE), unopened.
  std::optional<FileId> same_as;
  // The open itself, of "/proc/self/fd/<n>" or, making a file,
  // "/proc/self/fd/<folder>/<name>" (SQLite's own, in the folder's VFS);
  // open(2) when null.
  int (*open_call)(const char* path, int flags, int mode) = nullptr;
};

// A file open_judged opened: its descriptor (the caller's to close), whether
// the call made it, and its stat as the descriptor sees it.
struct JudgedFile {
  int fd = -1;
  bool made = false;
  struct stat st {};
};

// The one open of a file in a folder other accounts can write (`dirfd`, an
// open_safe_folder descriptor; `path`'s file name in it, `path` in the
// messages), for every reader and writer of the data folder in both
// programs, SQLite's own opens included (folder_vfs.h). The entry is looked
// at through an O_PATH descriptor, which opens nothing (a FIFO sees no
// reader, a device no open) and whose close drops no POSIX lock, and judged
// by that descriptor's fstat: no link (ELOOP), the file judged before when
// `same_as` says which (ESTALE), a regular file (EINVAL), other names as
// `names` allows (EMLINK), what a member may read as `names` asks (EACCES),
// the owner asked for (EPERM). Only then is the very file that descriptor
// holds opened, through /proc/self/fd, and the opened descriptor is checked
// to be that file. A file the call made (nothing at the name) is this
// program's own, unjudged. The messages are open_shared_file's.
SharedFileResult<JudgedFile> open_judged(int dirfd, const fs::path& path, const JudgedOpen& how);

// The moments of a judged open of a file at a name, for a test that has
// another account rename files exactly there: the entry judged, before its
// open; the very file opened, before the caller reads it. Off (null) unless
// a test sets it; it runs on the opening thread, in every caller (SQLite's
// own opens through folder_vfs.h too), with open_judged's `path`.
enum class JudgedOpenStep { Judged, Opened };
void set_judged_open_hook(std::function<void(const fs::path& path, JudgedOpenStep step)> hook);

// Safe open of a file another account can write: its folder reached by
// open_safe_folder (a link another account owns on the way is refused,
// ELOOP), then open_judged: anything but a regular file with one link is
// refused (and another owner than `owner` when given; `names` says which
// files with other names a read-only open takes). A file the call made has
// `mode`, whatever the umask, and the data group's rights (share_made_file).
SharedFileResult<int> open_shared_file(const fs::path& path, int flags, mode_t mode = 0644,
                                       std::optional<uid_t> owner = std::nullopt,
                                       OtherNames names = OtherNames::Refuse);
// The same for `path`'s file name in the folder `dirfd` holds (an
// open_safe_folder descriptor); `path` names it in the messages.
SharedFileResult<int> open_shared_file_at(int dirfd, const fs::path& path, int flags, mode_t mode = 0644,
                                          std::optional<uid_t> owner = std::nullopt,
                                          OtherNames names = OtherNames::Refuse);

// Safe read of a whole file another account can write: open_shared_file, then
// refuses more than `max_bytes` (a huge or sparse file costs nothing).
SharedFileResult<std::string> read_shared_file(const fs::path& path, std::size_t max_bytes = kSmallFileMaxBytes,
                                               std::optional<uid_t> owner = std::nullopt,
                                               OtherNames names = OtherNames::Refuse);
// The rest of the file `fd` holds, at most `max_bytes` (`path` names it in
// the messages); the descriptor stays open.
SharedFileResult<std::string> read_shared_fd(int fd, const fs::path& path, std::size_t max_bytes);

// A file of a shared folder with other names as well given a file of its
// own: its content read once through the walked folder and written back by
// the atomic writer with the old file's rights, the other names keeping the
// old file. Only a file read_as_shared takes, of at most `max_bytes`.
struct OwnNameOutcome {
  enum class Kind {
    One,      // nothing to do: one name, missing, not a regular file, or replaced meanwhile
    Given,    // the name has a file of its own now
    Refused,  // left as it is (why says so)
  } kind = Kind::One;
  std::string why;  // Given: "<path> has 2 links"; Refused: why it was left
};
OwnNameOutcome give_own_name(const fs::path& path, std::size_t max_bytes = kSmallFileMaxBytes);
// The log line of an outcome that is Given or Refused.
std::string own_name_line(const fs::path& path, const OwnNameOutcome& outcome);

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
