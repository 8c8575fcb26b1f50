// A small file system of its own (tmpfs with a size) at a folder, seen by
// this test thread and the programs it starts, never by the rest of the
// machine: the thread moves into a mount namespace of its own for the
// test's length.
#pragma once

#include <cstdint>
#include <string>

#include "common/paths.h"

namespace brolt::test {

class SmallDisk {
 public:
  SmallDisk(const fs::path& at, uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Empty when mounted; else why not (the test then skips).
  const std::string& failure() const { return failure_; }

 private:
  fs::path at_;
  int old_mnt_ = -1;
  bool mounted_ = false;
  std::string failure_;
};

// Bytes free on the file system that holds `path`.
uint64_t free_bytes_at(const fs::path& path);

}  // namespace brolt::test
