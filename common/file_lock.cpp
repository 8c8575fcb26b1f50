/*
 * Takes advisory file locks with a bounded wait, in folders private to the effective user.
 * take_private_lock first has ensure_private_dir check the folder, then opens the lock file and
 * polls through flock_within. The descriptor is the lock: FileLock owns it, and closing it lets
 * go.
 */
#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"

namespace brolt {

Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  // From here the checks and the mode change use this descriptor, so swapping the name cannot
  // redirect them; O_NOFOLLOW refuses a link as the last component.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", dir.string(), std::strerror(errno)));
  struct stat st {};
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(fmt::format("cannot stat {}: {}", dir.string(), std::strerror(errno)));
  } else if (st.st_uid != ::geteuid()) {
    result = fail(fmt::format("{} belongs to uid {}, not to this account", dir.string(), st.st_uid));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    // Mode 0755 leaves 055 under the mask and is narrowed to 0700; a folder already 0700 skips the
    // call.
    result = fail(fmt::format("{} is open to other accounts: {}", dir.string(), std::strerror(errno)));
  }
  ::close(fd);
  return result;
}

bool flock_within(int fd, bool exclusive, std::chrono::milliseconds limit, Clock& clock) {
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const MonoTime deadline = clock.mono() + limit;
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    // Tested after an attempt, so a zero limit still tries once.
    if (clock.mono() >= deadline) return false;
    clock.sleep(std::chrono::milliseconds(20));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

Result<FileLock> take_private_lock(const fs::path& path, std::chrono::milliseconds limit, Clock& clock) {
  if (auto st = ensure_private_dir(path.parent_path()); !st) return fail(st.error());
  auto fd = open_shared_file(path, O_RDWR | O_CREAT, 0600, ::geteuid());
  if (!fd) return fail(fd.error().message);
  // Owns the descriptor before the wait, so a timeout closes it too.
  FileLock lock(*fd);
  if (!flock_within(*fd, true, limit, clock))
    return fail(fmt::format("{} is held by another process for more than {} ms", path.string(), limit.count()));
  return lock;
}

}  // namespace brolt
