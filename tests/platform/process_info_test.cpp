/*
 * Checks what can be learned about a process from its id, namely its start time and the path of
 * its program, using a real child process. The child is looked up while it runs, after its file is
 * removed and after it has been killed and reaped.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/process_info.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// A program whose name has the characters that trip up /proc/<pid>/stat
// parsing, replaced on disk while it runs (as a package upgrade does).
TEST(ProcessInfoTest, StartTimeAndImageOfARunningProgram) {
  test::TempDir dir;
  const fs::path generator = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-traffic";
  ASSERT_TRUE(fs::exists(generator));
  // The kernel shows the name as "(we) ird (name)", so a parser that stops at the first closing
  // bracket would miscount the fields up to the start time.
  const fs::path odd = dir / "we) ird (name";
  fs::copy_file(generator, odd);
  fs::permissions(odd, fs::perms::owner_all);

  test::ChildProcess child({odd.string(), "serve", "udp", "127.0.0.1"}, {}, dir.path());
  // Output from the child proves that it is already running the copied program, so the lookups
  // below see its image.
  ASSERT_TRUE(test::eventually([&] { return child.out().find("port=") != std::string::npos; })) << child.err();
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  ProcessInfo& info = system_process_info();

  auto start = info.start_time(pid);
  auto own = info.start_time(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(start && own);
  // Equality is allowed because start times are counted in coarse ticks, and both processes may
  // start within one.
  EXPECT_GE(*start, *own);
  EXPECT_EQ(info.start_time(pid), start);  // stable
  EXPECT_EQ(info.image_path(pid), odd.string());

  fs::remove(odd);
  EXPECT_EQ(info.image_path(pid), odd.string());  // without " (deleted)"
  EXPECT_EQ(image_file_name(*info.image_path(pid)), "we) ird (name");

  child.signal(SIGKILL);
  // Waiting must come before the checks below: a killed child that is not yet reaped still has its
  // /proc entry.
  child.wait(10s);
  EXPECT_EQ(info.start_time(pid), std::nullopt);
  EXPECT_EQ(info.image_path(pid), std::nullopt);
}

TEST(ProcessInfoTest, ImageFileName) {
  EXPECT_EQ(image_file_name("/usr/bin/curl"), "curl");
  EXPECT_EQ(image_file_name("curl"), "curl");
  EXPECT_EQ(image_file_name("/"), "/");
  // With nothing after the last slash there is no file name, so the whole path comes back.
  EXPECT_EQ(image_file_name("/opt/dir/"), "/opt/dir/");
}

}  // namespace
}  // namespace brolt
