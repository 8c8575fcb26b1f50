#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/group_rights.h"
#include "common/safe_folder.h"

namespace brolt {
namespace {

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return ss.str();
}

int lstat_shared(const fs::path& path, struct stat& st) {
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) return err ? err : ENOENT;
  return ::fstatat(folder->fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int unlink_shared(const fs::path& path) {
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) return err ? err : ENOENT;
  return ::unlinkat(folder->fd(), path.filename().c_str(), 0) == 0 ? 0 : errno;
}

int rename_shared(const fs::path& from, const fs::path& to) {
  if (folder_of(from).lexically_normal() != folder_of(to).lexically_normal()) return EXDEV;
  int err = 0;
  auto folder = open_safe_folder(folder_of(from), false, &err);
  if (!folder) return err ? err : ENOENT;
  const int dir = folder->fd();
  return ::renameat(dir, from.filename().c_str(), dir, to.filename().c_str()) == 0 ? 0 : errno;
}

FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (lstat_shared(path, st) != 0) return {};
  return {true, st.st_dev, st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<void, AtomicWriteError> write_atomically(const fs::path& path, std::string_view contents,
                                                       const AtomicWrite& how) {
  using Step = AtomicWriteError::Step;
  // Every step in the folder the safe walk reached: no link another account
  // owns on the way leads the file elsewhere.
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) return std::unexpected(AtomicWriteError{Step::Create, err});
  const int dir = folder->fd();
  const std::string name = path.filename().string();
  mode_t mode = how.mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat old {};
  if (how.keep_existing_rights && ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    if (::geteuid() == 0) owner = {old.st_uid, old.st_gid};
  }
  static std::atomic<unsigned> counter{0};
  const std::string tmp = name + fmt::format(".tmp-{}-{}-{:x}", ::getpid(), counter++, std::random_device{}());
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(AtomicWriteError{Step::Create, errno});
  if (owner) (void)!::fchown(fd, owner->first, owner->second);
  ::fchmod(fd, mode);  // not narrowed by the umask
  share_made_file(dir, fd);
  bool ok = write_all(fd, contents) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(AtomicWriteError{Step::Write, saved});
  }
  int rc = ::renameat2(dir, tmp.c_str(), dir, name.c_str(), how.replace ? 0 : RENAME_NOREPLACE);
  if (rc != 0) {
    saved = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(AtomicWriteError{Step::Replace, saved});
  }
  return {};
}

namespace {

Status publish(const fs::path& path, std::string_view contents, mode_t mode, bool replace) {
  auto done = write_atomically(path, contents, AtomicWrite{.mode = mode, .replace = replace});
  if (done) return {};
  static constexpr const char* kStep[] = {"create", "write", "replace"};
  return fail(fmt::format("cannot {} {}: {}", kStep[static_cast<int>(done.error().step)], path.string(),
                          std::strerror(done.error().code)));
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view contents, mode_t mode) {
  return publish(path, contents, mode, true);
}

Status write_file_new(const fs::path& path, std::string_view contents, mode_t mode) {
  return publish(path, contents, mode, false);
}

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

SharedFileError refusal(int code, std::string message) { return SharedFileError{code, std::move(message)}; }

// openat, telling whether the call made the file: only a file this program
// made gets the group's rights, never one found at the name. An O_CREAT open
// without O_EXCL looks for the file first and makes it only where none is.
int open_entry(int dirfd, const char* name, int flags, mode_t mode, bool& made) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer.
  const int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  made = false;
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    // A name made and removed by another program between the two steps is
    // looked for again, a few times.
    for (int tries = 0; tries < 3; ++tries) {
      const int fd = ::openat(dirfd, name, (flags & ~O_CREAT) | always);
      if (fd >= 0 || errno != ENOENT) return fd;
      const int ours = ::openat(dirfd, name, flags | O_EXCL | always, mode);
      if (ours >= 0 || errno != EEXIST) {
        made = ours >= 0;
        return ours;
      }
    }
  }
  const int fd = ::openat(dirfd, name, flags | always, mode);
  made = fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL);
  return fd;
}

}  // namespace

SharedFileResult<int> open_shared_file(const fs::path& path, int flags, mode_t mode, std::optional<uid_t> owner) {
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) {
    // A missing folder reads as a missing file.
    if (err == ELOOP) return std::unexpected(refusal(err, folder.error()));
    return std::unexpected(refusal(err, fmt::format("cannot open {}: {}", path.string(), std::strerror(err))));
  }
  return open_shared_file_at(folder->fd(), path, flags, mode, owner);
}

SharedFileResult<int> open_shared_file_at(int dirfd, const fs::path& path, int flags, mode_t mode,
                                          std::optional<uid_t> owner) {
  bool made = false;
  int fd = open_entry(dirfd, path.filename().c_str(), flags, mode, made);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return std::unexpected(refusal(err, fmt::format("{} is a link, not followed", path.string())));
    return std::unexpected(refusal(err, fmt::format("cannot open {}: {}", path.string(), std::strerror(err))));
  }
  struct stat st {};
  std::optional<SharedFileError> refused;
  if (::fstat(fd, &st) != 0) {
    refused = refusal(errno, fmt::format("cannot stat {}: {}", path.string(), std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    refused = refusal(EINVAL, fmt::format("{} is {}, not a regular file", path.string(), file_kind(st.st_mode)));
  } else if (st.st_nlink != 1) {
    refused = refusal(EINVAL, fmt::format("{} has {} links, not read", path.string(), st.st_nlink));
  } else if (owner && st.st_uid != *owner) {
    refused = refusal(EPERM, fmt::format("{} belongs to uid {}, not {}", path.string(), st.st_uid, *owner));
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(std::move(*refused));
  }
  if (made) share_made_file(dirfd, fd);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

SharedFileResult<std::string> read_shared_file(const fs::path& path, std::size_t max_bytes,
                                               std::optional<uid_t> owner) {
  auto fd = open_shared_file(path, O_RDONLY, 0, owner);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(*fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(*fd);
    return std::unexpected(refusal(
        EFBIG, fmt::format("{} holds {} bytes, more than the {} allowed", path.string(), st.st_size, max_bytes)));
  }
  // The file may grow after the check: never read more than one byte past the cap.
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(*fd);
      return std::unexpected(refusal(err, fmt::format("cannot read {}: {}", path.string(), std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      ::close(*fd);
      return std::unexpected(
          refusal(EFBIG, fmt::format("{} holds more than the {} bytes allowed", path.string(), max_bytes)));
    }
  }
  ::close(*fd);
  return text;
}

}  // namespace brolt
