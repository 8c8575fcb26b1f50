/*
 * Starts a program in a session of its own by forking twice, and tells the caller whether exec
 * worked. The middle child exits at once, so the caller has only that short-lived child to reap
 * and the program is re-parented. An exec failure comes back as an errno through a pipe.
 */
#include "platform/detached_spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/paths.h"
#include "platform/process_runner.h"

extern char** environ;

namespace brolt {
namespace {

// A name found nowhere is tried as it is, so that exec reports the error.
std::string find_in_path(const std::string& program) { return find_program(program).value_or(program); }

}  // namespace

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
  std::string path = find_in_path(program);
  std::vector<std::string> store{program};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(store.size() + 1);
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Both ends close on exec, so after a successful one the read below finds the end of the pipe
  // and returns 0.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::strerror(e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      // With standard descriptors closed at entry, open may return 0 to 2, which must stay open.
      if (null_fd > 2) ::close(null_fd);
    }
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {}
  ::close(report[0]);
  // A full int means exec failed: ENOENT gives "No such file or directory (os error 2)".
  if (n == static_cast<ssize_t>(sizeof exec_error))
    return fail(fmt::format("{} (os error {})", std::strerror(exec_error), exec_error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("could not start a detached process");
  return {};
}

}  // namespace brolt
