/*
 * Reports the space left on a path's file system, reserves blocks for an open file, and recognizes
 * errors that mean the disk is full.
 */
#include "platform/disk_space.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace brolt {
namespace {

class LinuxDiskSpace final : public DiskSpace {
 public:
  std::optional<uint64_t> free_bytes(const fs::path& path) override {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) return std::nullopt;
    // Blocks open to unprivileged users, in fragment units: 1000 of 4096 bytes give 4096000.
    return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
  }

  std::error_code preallocate(int fd, uint64_t length) override {
    // fallocate rejects a zero length with EINVAL, so this case succeeds early.
    if (length == 0) return {};
    if (length > static_cast<uint64_t>(INT64_MAX)) return std::make_error_code(std::errc::file_too_large);
    int err = ::fallocate(fd, 0, 0, static_cast<off_t>(length)) == 0 ? 0 : errno;
    // File systems without fallocate (some network and FUSE ones): the C
    // library writes the blocks itself.
    if (err == EOPNOTSUPP || err == ENOSYS) err = ::posix_fallocate(fd, 0, static_cast<off_t>(length));
    return std::error_code(err, std::generic_category());
  }
};

}  // namespace

std::shared_ptr<DiskSpace> system_disk_space() {
  static auto disk = std::make_shared<LinuxDiskSpace>();
  return disk;
}

// A used-up quota counts as full too.
bool is_disk_full(std::error_code ec) { return ec == std::errc::no_space_on_device || ec.value() == EDQUOT; }

}  // namespace brolt
