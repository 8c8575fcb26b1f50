/*
 * Looks up and holds the byte-range locks that SQLite's connections take. Both jobs run in forked
 * children, because POSIX locks belong to a process: one child probes a range and sends the
 * holder's pid back through a pipe, the other keeps a lock until its pipe is closed.
 */
#include "tests/support/sqlite_locks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace brolt::test {

std::optional<pid_t> lock_holder(const fs::path& path, off_t start, off_t len) {
  // The path's text is made before the fork, so the child need not allocate while another thread's
  // heap lock may be frozen in its copy.
  const std::string name = path.string();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    pid_t holder = 0;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    // A write lock conflicts with shared and exclusive locks alike; a probe for a read lock would
    // miss the shared ones.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = len;
    // F_GETLK overwrites the probe with a conflicting lock, or sets its type to F_UNLCK when there
    // is none.
    if (fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = probe.l_pid;
    (void)!::write(pipe_fds[1], &holder, sizeof holder);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  pid_t holder = 0;
  const bool read_one = child > 0 && ::read(pipe_fds[0], &holder, sizeof holder) == sizeof holder;
  ::close(pipe_fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  if (!read_one || holder == 0) return std::nullopt;
  return holder;
}

// Where the unix VFS takes its locks (sqlite3.c: UNIX_SHM_DMS, SHARED_FIRST).
constexpr off_t kShmDeadManByte = 120 + 8;
constexpr off_t kSharedFirst = 0x40000000 + 2;
constexpr off_t kSharedSize = 510;

std::optional<pid_t> shm_lock_holder(const fs::path& db) {
  fs::path shm = db;
  shm += "-shm";
  return lock_holder(shm, kShmDeadManByte, 1);
}

ShmHeld::ShmHeld(const fs::path& db) {
  const std::string shm = db.string() + "-shm";
  int ready[2], stop[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(stop) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kShmDeadManByte;
    lock.l_len = 1;
    // The byte is sent only once the lock is held. On failure the exit closes the pipe, the parent
    // reads its end, and ready_ stays false.
    if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
    char c = 0;
    // Blocks until the pipe's write end is closed, by the destructor or by the test process's
    // death; the exit then releases the lock.
    while (::read(stop[0], &c, 1) > 0) {}
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  stop_ = stop[1];
  char c = 0;
  ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
}

ShmHeld::~ShmHeld() {
  // The close must come before the wait, since the child exits only when it sees the pipe's end.
  if (stop_ >= 0) ::close(stop_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::optional<pid_t> db_shared_lock_holder(const fs::path& db) { return lock_holder(db, kSharedFirst, kSharedSize); }

}  // namespace brolt::test
