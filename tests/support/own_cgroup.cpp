/*
 * Gives the test process a cgroup of its own, named by its pid. enter() first clears the groups of
 * dead test processes, then notes the current group, makes the new one and moves in; the
 * destructor goes the other way.
 */
#include "tests/support/own_cgroup.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "common/paths.h"
#include "platform/linux/cgroup2.h"

namespace brolt::test {
namespace {

constexpr const char* kPrefix = "brolt-test-";

Status move_self(const std::string& group) {
  std::ofstream procs(group + "/cgroup.procs");
  // The flush sends the write now, so that a refusal by the kernel shows in the stream's state on
  // the next line.
  procs << ::getpid() << std::flush;
  if (!procs) return fail(fmt::format("cannot move into {}", group));
  return {};
}

void remove_leftovers(const std::string& mount) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mount, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
    // Signal 0 only asks whether the pid exists. Just ESRCH proves it gone; EPERM means it lives
    // under another account.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ::rmdir(entry.path().c_str());
  }
}

}  // namespace

Status OwnCgroup::enter() {
  auto mount = cgroup2_mount();
  if (!mount) return fail("no cgroup v2 mount");
  remove_leftovers(*mount);
  // The group the process is in now: "0::/path" in /proc/self/cgroup.
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  // With the mount at /sys/fs/cgroup, "0::/a.slice" gives the home group /sys/fs/cgroup/a.slice.
  while (std::getline(self, line))
    if (line.starts_with("0::")) home_ = *mount + line.substr(3);
  if (home_.empty()) return fail("not in a cgroup v2 group");
  path_ = fmt::format("{}/{}{}", *mount, kPrefix, ::getpid());
  if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(fmt::format("mkdir {}: {}", path_, std::strerror(errno)));
  return move_self(path_);
}

OwnCgroup::~OwnCgroup() {
  // The kill below waits for a successful move home, as otherwise it would end the test process
  // too.
  if (path_.empty()) return;
  // What a failed test left running (its programs' own children, too).
  if (move_self(home_)) std::ofstream(path_ + "/cgroup.kill") << "1" << std::flush;
  // Killed processes take a moment to leave, and rmdir says EBUSY until then; 500 tries of 10 ms
  // wait about 5 seconds.
  for (int i = 0; i < 500 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; i++) ::usleep(10'000);
}

}  // namespace brolt::test
