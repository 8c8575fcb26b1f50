/*
 * Puts each test of the fixture into new network and mount namespaces and brings it back. SetUp()
 * keeps handles on the old namespaces, and TearDown() returns through them only if the move
 * happened, so a skipped test just closes them.
 */
#include "tests/support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_runner.h"

namespace brolt::test {

void NetNamespaceTest::SetUp() {
  old_net_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  old_mnt_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_net_, 0);
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "no namespaces here: " << std::strerror(errno);
  entered_ = true;
  // Without private propagation the mount of /sys below could spread to the machine's own mount
  // namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  // A sysfs shows the network devices of the namespace it was mounted from, so the old /sys would
  // still list the machine's.
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
}

void NetNamespaceTest::TearDown() {
  if (entered_) {
    ::setns(old_mnt_, CLONE_NEWNS);
    ::setns(old_net_, CLONE_NEWNET);
  }
  ::close(old_net_);
  ::close(old_mnt_);
}

void NetNamespaceTest::run_ip(const std::vector<std::string>& args) {
  auto out = system_process_runner().run({.program = "ip", .args = args, .timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->exit_code, 0) << "ip " << args[0] << " " << args[1] << ": " << out->err;
}

}  // namespace brolt::test
