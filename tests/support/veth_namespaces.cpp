/*
 * Builds two network namespaces joined by a veth pair, so that a test can have two hosts on one
 * machine. create() clears what dead test processes left, adds the namespaces and the pair, then
 * gives each end its addresses. After that a test runs programs on a side through in(), or moves
 * its own thread there with Inside.
 */
#include "tests/support/veth_namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/paths.h"
#include "platform/process_runner.h"

namespace brolt::test {
namespace {

constexpr const char* kPrefix = "brolt-veth";

Status ip(const std::vector<std::string>& args) {
  auto out = system_process_runner().run({.program = "ip", .args = args, .timeout = std::chrono::seconds(20)});
  if (!out) return fail(out.error());
  if (out->exit_code != 0) {
    std::string command = "ip";
    for (const auto& a : args) command += " " + a;
    return fail(fmt::format("{}: {}", command, out->err));
  }
  return {};
}

// Namespaces named for a test process that is gone.
void remove_leftovers() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // strtol stops at the hyphen: "brolt-veth4711-0a" gives 4711. A name without a number gives 0
    // and is left alone.
    const long pid = std::strtol(name.c_str() + std::char_traits<char>::length(kPrefix), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) (void)ip({"netns", "del", name});
  }
}

}  // namespace

VethNamespaces::VethNamespaces() {
  // The serial tells apart several pairs in one process: for pid 4711 the first is
  // brolt-veth4711-0a and brolt-veth4711-0b, the next has -1a and -1b.
  static std::atomic<int> serial{0};
  const int n = serial++;
  names_[kA] = fmt::format("{}{}-{}a", kPrefix, ::getpid(), n);
  names_[kB] = fmt::format("{}{}-{}b", kPrefix, ::getpid(), n);
}

VethNamespaces::~VethNamespaces() {
  if (!created_) return;
  // The pair goes with either end's namespace.
  for (const auto& name : names_) (void)ip({"netns", "del", name});
}

Status VethNamespaces::create() {
  remove_leftovers();
  // Set before the first command, so that the destructor also cleans up after a create() that
  // failed halfway; deleting a name that was not added yet just fails, and that is ignored.
  created_ = true;
  for (const auto& name : names_)
    if (auto st = ip({"netns", "add", name}); !st) return st;
  // Both ends are made straight inside their namespaces, so the fixed names va and vb cannot clash
  // with the machine's devices or another pair's.
  if (auto st =
          ip({"link", "add", "va", "netns", names_[kA], "type", "veth", "peer", "name", "vb", "netns", names_[kB]});
      !st)
    return st;
  // The prefixes put both ends on one link, so they reach each other without added routes. "nodad"
  // skips the duplicate address check, during which a new IPv6 address cannot be used yet.
  for (Side side : {kA, kB}) {
    const std::string& ns = names_[side];
    const std::string dev = side == kA ? "va" : "vb";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-n", ns, "link", "set", "lo", "up"},
             {"-n", ns, "addr", "add", address(side) + "/24", "dev", dev},
             {"-n", ns, "addr", "add", address(side, true) + "/64", "dev", dev, "nodad"},
             {"-n", ns, "link", "set", dev, "up"},
         })
      if (auto st = ip(args); !st) return st;
  }
  return {};
}

std::string VethNamespaces::address(Side side, bool v6) const {
  const int host = side == kA ? 1 : 2;
  return v6 ? fmt::format("fd00:203::{}", host) : fmt::format("10.203.0.{}", host);
}

std::vector<std::string> VethNamespaces::in(Side side, std::vector<std::string> argv) const {
  // The "--" ends nsenter's own options, so options in argv reach the program itself.
  std::vector<std::string> out{"nsenter", "--net=" + netns_path(side), "--"};
  out.insert(out.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return out;
}

VethNamespaces::Inside::Inside(const VethNamespaces& pair, Side side) {
  // setns() moves only the calling thread, hence thread-self: /proc/self would name the main
  // thread's namespace. For the same reason the object must be destroyed on the thread that made
  // it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(pair.netns_path(side).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0)
    status_ = fail(fmt::format("enter {}: {}", pair.name(side), std::strerror(errno)));
  // The handle is not needed after the move, as the thread's membership keeps the namespace alive.
  if (target >= 0) ::close(target);
}

VethNamespaces::Inside::~Inside() {
  if (home_ < 0) return;
  (void)::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace brolt::test
