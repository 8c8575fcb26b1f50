// Free space and pre-allocation decided by the test; what it leaves unset
// goes to the real file system.
#pragma once

#include <mutex>

#include "platform/disk_space.h"

namespace brolt {

class FakeDiskSpace final : public DiskSpace {
 public:
  // `free` for every path; nothing means "cannot be read".
  void set_free(std::optional<uint64_t> free) {
    std::lock_guard lock(mu_);
    free_ = free;
    free_set_ = true;
  }
  void fail_preallocation(std::error_code ec) {
    std::lock_guard lock(mu_);
    preallocate_error_ = ec;
  }

  std::optional<uint64_t> free_bytes(const fs::path& path) override {
    {
      std::lock_guard lock(mu_);
      if (free_set_) return free_;
    }
    return system_disk_space()->free_bytes(path);
  }
  std::error_code preallocate(int fd, uint64_t length) override {
    {
      std::lock_guard lock(mu_);
      if (preallocate_error_) return preallocate_error_;
    }
    return system_disk_space()->preallocate(fd, length);
  }

 private:
  std::mutex mu_;
  bool free_set_ = false;
  std::optional<uint64_t> free_;
  std::error_code preallocate_error_;
};

}  // namespace brolt
