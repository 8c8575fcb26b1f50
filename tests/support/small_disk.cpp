/*
 * Mounts a tmpfs of a given size in a mount namespace of the calling thread. The constructor
 * reports trouble through failure_ instead of throwing when the namespace or the mount is refused,
 * and the destructor undoes only the steps that were reached.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brolt::test {

SmallDisk::SmallDisk(const fs::path& at, uint64_t bytes) : at_(at) {
  old_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  fs::create_directories(at);
  if (old_mnt_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
    failure_ = fmt::format("no mount namespace here: {}", std::strerror(errno));
    return;
  }
  // The mounts are made private first, so that the tmpfs does not spread to the namespace the
  // thread came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={},mode=0777", bytes).c_str()) != 0) {
    failure_ = fmt::format("cannot mount a tmpfs here: {}", std::strerror(errno));
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // This must come before the return to the old namespace, where the tmpfs does not exist.
  // MNT_DETACH works even while files on it are open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  if (old_mnt_ >= 0) {
    ::setns(old_mnt_, CLONE_NEWNS);
    ::close(old_mnt_);
  }
}

uint64_t free_bytes_at(const fs::path& path) {
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users: 256 blocks of 4096 give
  // 1048576.
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

}  // namespace brolt::test
