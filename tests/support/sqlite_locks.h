// SQLite's POSIX locks on a database, as another process sees them.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/paths.h"

namespace brolt::test {

// The process holding a lock that conflicts with a write lock on `len`
// bytes at `start` of `path` (F_GETLK), asked from a forked child so that
// the locks of this process count too and none of them is dropped; nullopt
// when nobody holds one or the file cannot be opened.
std::optional<pid_t> lock_holder(const fs::path& path, off_t start, off_t len);

// The -shm file's dead-man byte, held shared by every live connection.
std::optional<pid_t> shm_lock_holder(const fs::path& db);

// A process of its own holding the -shm file's dead-man byte shared, as a
// live connection does, from construction (ready() says it got it) to
// destruction; it reads and writes nothing of the file.
class ShmHeld {
 public:
  explicit ShmHeld(const fs::path& db);
  ~ShmHeld();
  ShmHeld(const ShmHeld&) = delete;
  ShmHeld& operator=(const ShmHeld&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ready_ = false;
};

// The database file's shared range, held by a connection in WAL mode.
std::optional<pid_t> db_shared_lock_holder(const fs::path& db);

}  // namespace brolt::test
