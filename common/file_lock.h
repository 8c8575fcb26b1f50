// Locks that only their owner can take, and a time limit on every wait for a
// lock: another account must never be able to stop or freeze a program by
// holding a lock it depends on.
#pragma once

#include <chrono>

#include "common/clock.h"
#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// Makes `dir` exist (mode 0700 when created) and checks that it is a real
// folder of this account that no other account can write; narrows its mode
// to 0700 when it is ours.
Status ensure_private_dir(const fs::path& dir);

// flock(2) on `fd` (exclusive, or shared), retried until `limit` has passed;
// false when it could not be had in that time.
bool flock_within(int fd, bool exclusive, std::chrono::milliseconds limit, Clock& clock = real_clock());

// An exclusive lock on a file, released when the object goes.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Private lock: an exclusive lock on `path`, a file of this account in a
// folder checked by ensure_private_dir, waiting at most `limit`. The error
// says what stood in the way.
Result<FileLock> take_private_lock(const fs::path& path, std::chrono::milliseconds limit, Clock& clock = real_clock());

}  // namespace brolt
