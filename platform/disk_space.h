// Room on a file system for a download: what the user may still write there,
// and reserving a file's whole length before the first byte arrives, so a
// full disk fails at the start and not half-way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "common/paths.h"

namespace brolt {

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // Bytes the calling user may still write on the file system that holds
  // `path` (quotas and the blocks kept for root honoured); nothing when they
  // cannot be read (no such path, no access).
  virtual std::optional<uint64_t> free_bytes(const fs::path& path) = 0;
  // Gives the open file `fd` the length `length` with its blocks reserved.
  // Fails with ENOSPC or EDQUOT when they do not fit.
  virtual std::error_code preallocate(int fd, uint64_t length) = 0;
};

std::shared_ptr<DiskSpace> system_disk_space();

// True for the errors that mean the disk (or the user's quota) is full.
bool is_disk_full(std::error_code ec);

}  // namespace brolt
