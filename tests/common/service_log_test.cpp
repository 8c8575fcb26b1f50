/*
 * Appends lines to the service log and checks what lands in the file at service_log_path() and on
 * the console. The fixture gives the log a fake clock and turns its echo off, so expected stamps
 * can be written out as literal text. Both are settings of the process, not of one log object,
 * which is why they are put back after each test. The tests go from plain appends to the zone of
 * the stamps, the echo, names the log must not write through, and rotation by size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/service_log.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

class ServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_unix(1'765'710'245);  // 2025-12-14 11:04:05 UTC
    set_service_log_clock(&clock_);
    set_service_log_echo(false);
  }
  void TearDown() override {
    // The log holds the address of clock_, which is destroyed with the fixture, so the pointer has
    // to be withdrawn here.
    set_service_log_clock(nullptr);
    set_service_log_echo(true);
  }
  test::DataDirFixture env_;
  FakeClock clock_;
};

TEST_F(ServiceLogTest, CreatesFolderAndWritesStampedLinesInOrder) {
  append_service_log("first");
  // The caller's newline is kept and the log still adds its own, hence the blank line expected
  // after "second".
  append_service_log("second\n");
  append_service_log("third");
  EXPECT_EQ(test::read_text(service_log_path()),
            "[2025-12-14 11:04:05] first\n"
            "[2025-12-14 11:04:05] second\n\n"
            "[2025-12-14 11:04:05] third\n");
}

// The stamps are in the machine's zone, whatever TZ says, and follow a change
// of that zone from the next line on (libc would keep the zone it read first).
TEST_F(ServiceLogTest, StampFollowsTheMachinesZoneAsItChanges) {
  // If TZ were used, New York in December (UTC-5) would stamp 06:04:05 instead of 11:04:05.
  env_.env().set("TZ", "America/New_York");
  tzset();
  test::MachineZoneLink zone(env_.env(), "Etc/UTC");
  set_service_log_echo(true);
  testing::internal::CaptureStdout();
  append_service_log("x");
  // Only the machine's zone link changes; the log is not told. Cairo is at UTC+2 on this date, so
  // 11:04:05 becomes 13:04:05.
  zone.set("Africa/Cairo");
  append_service_log("y");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[11:04:05] x\n[13:04:05] y\n");
  EXPECT_EQ(test::read_text(service_log_path()), "[2025-12-14 11:04:05] x\n[2025-12-14 13:04:05] y\n");
}

// A copied zone file stamps in its zone; one that names no zone stamps in
// UTC, and the log says so once, naming the file.
TEST_F(ServiceLogTest, ZoneFileThatNamesNoZoneIsLoggedOnce) {
  test::TempDir dir;
  const fs::path file = dir / "localtime";
  env_.env().set("BROLT_LOCALTIME_FILE", file.string());
  test::write_text(file, test::read_text(test::zone_file("Africa/Cairo")));
  append_service_log("copy");
  test::write_text(file, "Africa/Cairo\n");
  append_service_log("text");
  append_service_log("text again");
  // The notice comes before the line whose stamp first met the bad file, and is itself stamped in
  // UTC. "text again" meets the same file and adds no second notice.
  EXPECT_EQ(test::read_text(service_log_path()),
            "[2025-12-14 13:04:05] copy\n"
            "[2025-12-14 11:04:05] [Time Zone] " +
                file.string() +
                " is not a zone file; using UTC\n"
                "[2025-12-14 11:04:05] text\n"
                "[2025-12-14 11:04:05] text again\n");
}

TEST_F(ServiceLogTest, ConsoleEchoCarriesTimeOfDayOnly) {
  set_service_log_echo(true);
  testing::internal::CaptureStdout();
  append_service_log("hello");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[11:04:05] hello\n");
}

TEST_F(ServiceLogTest, RefusesLinksAndNonFiles) {
  fs::create_directories(data_dir());
  test::TempDir other;
  const fs::path victim = other / "victim";
  test::write_text(victim, "keep\n");

  fs::create_symlink(victim, service_log_path());
  append_service_log("through a symlink");
  EXPECT_EQ(test::read_text(victim), "keep\n");

  fs::remove(service_log_path());
  // Unlike the symlink, a hard link looks like a regular file of its own; its link count, 2 here,
  // is what sets it apart.
  ASSERT_EQ(::link(victim.c_str(), service_log_path().c_str()), 0);
  append_service_log("through a hard link");
  EXPECT_EQ(test::read_text(victim), "keep\n");

  fs::remove(service_log_path());
  fs::create_directory(service_log_path());
  append_service_log("into a directory");  // returns normally
  EXPECT_TRUE(fs::is_directory(service_log_path()));
}

TEST_F(ServiceLogTest, RotatesPastTheSizeCap) {
  fs::create_directories(data_dir());
  // The file holds exactly the cap, so reaching it is enough: the next append moves the old bytes
  // whole to ".1" and starts a new file with its own line.
  test::write_text(service_log_path(), std::string(kServiceLogRotateBytes, 'a'));
  append_service_log("fresh");
  EXPECT_EQ(fs::file_size(service_log_path().string() + ".1"), kServiceLogRotateBytes);
  EXPECT_EQ(test::read_text(service_log_path()), "[2025-12-14 11:04:05] fresh\n");
}

}  // namespace
}  // namespace brolt
