#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <date/tz.h>

#include "common/billing_cycle.h"
#include "common/local_zone.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// 2024-02-29 20:00 UTC is already 1 March 05:00 in Tokyo: a cycle renewing
// on the 1st started a month apart in the two zones.
constexpr int64_t kNow = 1'709'236'800;
constexpr int64_t kTokyoCycleStart = 1'709'218'800;  // 2024-03-01 00:00 +09
constexpr int64_t kUtcCycleStart = 1'706'745'600;    // 2024-02-01 00:00 UTC

void copy_zone(const std::string& name, const fs::path& to) {
  test::write_text(to, test::read_text(test::zone_file(name)));
}

class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("BROLT_LOCALTIME_FILE", (dir_ / "localtime").string());
    (void)take_local_zone_notice();  // whatever an earlier test left
  }
  fs::path file() const { return dir_ / "localtime"; }

  test::EnvGuard env_;
  test::TempDir dir_;
};

struct Case {
  const char* what;
  std::function<void(const fs::path& dir)> make;
  const char* zone;
  std::optional<std::string> notice;  // what the log is told after the file's path
};

TEST_F(LocalZoneTest, ZoneFromLinksCopiesAndFilesThatNameNone) {
  const fs::path tokyo = test::zone_file("Asia/Tokyo");
  const std::vector<Case> cases = {
      {"a link into the zone folder", [&](const fs::path& d) { fs::create_symlink(tokyo, d / "localtime"); },
       "Asia/Tokyo", std::nullopt},
      {"a relative link", [&](const fs::path& d) { fs::create_symlink(fs::relative(tokyo, d), d / "localtime"); },
       "Asia/Tokyo", std::nullopt},
      {"a copy without a timezone file", [](const fs::path& d) { copy_zone("Asia/Tokyo", d / "localtime"); },
       "Asia/Tokyo", std::nullopt},
      {"a link to a copy",
       [](const fs::path& d) {
         copy_zone("Asia/Tokyo", d / "tokyo");
         fs::create_symlink("tokyo", d / "localtime");
       },
       "Asia/Tokyo", std::nullopt},
      // Japan is an alias of Asia/Tokyo: the same bytes.
      {"a copy of an alias", [](const fs::path& d) { copy_zone("Japan", d / "localtime"); }, "Asia/Tokyo",
       std::nullopt},
      {"a copy the timezone file names",
       [](const fs::path& d) {
         copy_zone("Asia/Tokyo", d / "localtime");
         test::write_text(d / "timezone", "Japan\n");
       },
       "Japan", std::nullopt},
      {"a copy the timezone file misnames",
       [](const fs::path& d) {
         copy_zone("Asia/Tokyo", d / "localtime");
         test::write_text(d / "timezone", "Europe/Paris\n");
       },
       "Asia/Tokyo", std::nullopt},
      {"a missing file", [](const fs::path&) {}, "UTC", " is missing"},
      {"a missing file beside a timezone file",
       [](const fs::path& d) { test::write_text(d / "timezone", "Asia/Tokyo\n"); }, "UTC", " is missing"},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "localtime"); }, "UTC",
       " is a dangling link"},
      {"a file that is not a zone file", [](const fs::path& d) { test::write_text(d / "localtime", "Asia/Tokyo\n"); },
       "UTC", " is not a zone file"},
      {"a zone file of no known zone",
       [](const fs::path& d) {
         test::write_text(d / "localtime", test::read_text(test::zone_file("Asia/Tokyo")) + "\n");
       },
       "UTC", " matches no zone in /usr/share/zoneinfo"},
      {"a FIFO (no writer: a read would block)",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "localtime").c_str(), 0644), 0); }, "UTC",
       " is not a regular file"},
      {"a huge sparse file",
       [](const fs::path& d) {
         copy_zone("Asia/Tokyo", d / "localtime");
         fs::resize_file(d / "localtime", 1ULL << 32);
       },
       "UTC", " is not a zone file"},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "localtime"); }, "UTC", " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    env_.set("BROLT_LOCALTIME_FILE", (dir / "localtime").string());
    c.make(dir.path());

    const date::time_zone* zone = local_zone();
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->name(), c.zone);
    const bool utc = std::string(c.zone) == "UTC";
    EXPECT_EQ(local_time_at(kNow, zone).utc_offset, utc ? 0 : 9 * 3600);
    EXPECT_EQ(billing_cycle_bounds(kNow, 1, zone).start.unix, utc ? kUtcCycleStart : kTokyoCycleStart);

    const auto notice = take_local_zone_notice();
    if (c.notice)
      EXPECT_EQ(notice, "[Time Zone] " + (dir / "localtime").string() + *c.notice + "; using UTC");
    else
      EXPECT_EQ(notice, std::nullopt);
  }
}

// The result is kept while the file stays the same; any change to it, or to
// the timezone file beside it, applies at the next call.
TEST_F(LocalZoneTest, ChangedCopyAppliesAtTheNextCall) {
  copy_zone("Asia/Tokyo", file());
  EXPECT_EQ(local_zone()->name(), "Asia/Tokyo");
  EXPECT_EQ(local_zone()->name(), "Asia/Tokyo");

  copy_zone("Asia/Kolkata", dir_ / "new");
  fs::rename(dir_ / "new", file());
  EXPECT_EQ(local_zone()->name(), "Asia/Kolkata");

  // `cp -p` of another zone over the copy: the same inode, size and
  // modification time (the files of one tzdata release share theirs), only
  // the change time moves. Riyadh is 3 hours ahead of UTC, Dubai 4.
  const fs::path riyadh = test::zone_file("Asia/Riyadh"), dubai = test::zone_file("Asia/Dubai");
  ASSERT_EQ(fs::file_size(riyadh), fs::file_size(dubai));
  const auto release_mtime = fs::last_write_time(riyadh);
  copy_zone("Asia/Riyadh", file());
  fs::last_write_time(file(), release_mtime);
  EXPECT_EQ(local_time_at(kNow, local_zone()).utc_offset, 3 * 3600);
  struct stat riyadh_copy {};
  ASSERT_EQ(::stat(file().c_str(), &riyadh_copy), 0);
  copy_zone("Asia/Dubai", file());
  // Until the change time moves on (the kernel's may be coarse).
  struct stat dubai_copy {};
  ASSERT_TRUE(test::eventually([&] {
    fs::last_write_time(file(), release_mtime);
    return ::stat(file().c_str(), &dubai_copy) == 0 && (dubai_copy.st_ctim.tv_sec != riyadh_copy.st_ctim.tv_sec ||
                                                        dubai_copy.st_ctim.tv_nsec != riyadh_copy.st_ctim.tv_nsec);
  }));
  ASSERT_EQ(dubai_copy.st_ino, riyadh_copy.st_ino);
  ASSERT_EQ(dubai_copy.st_size, riyadh_copy.st_size);
  ASSERT_EQ(dubai_copy.st_mtim.tv_sec, riyadh_copy.st_mtim.tv_sec);
  ASSERT_EQ(dubai_copy.st_mtim.tv_nsec, riyadh_copy.st_mtim.tv_nsec);
  EXPECT_EQ(local_time_at(kNow, local_zone()).utc_offset, 4 * 3600);
  EXPECT_EQ(local_zone()->name(), "Asia/Dubai");

  copy_zone("Asia/Tokyo", file());  // rewritten in place: the same inode
  EXPECT_EQ(local_zone()->name(), "Asia/Tokyo");

  test::write_text(dir_ / "timezone", "Japan\n");
  EXPECT_EQ(local_zone()->name(), "Japan");

  test::write_text(file(), "not a zone");
  EXPECT_EQ(local_zone()->name(), "UTC");
}

// Told once while the same reason lasts, again for a new one or after a zone
// applied in between.
TEST_F(LocalZoneTest, FallbackIsToldOncePerReason) {
  const std::string path = file().string();
  test::write_text(file(), "not a zone");
  (void)local_zone();
  EXPECT_EQ(take_local_zone_notice(), "[Time Zone] " + path + " is not a zone file; using UTC");
  (void)local_zone();
  EXPECT_EQ(take_local_zone_notice(), std::nullopt);

  fs::remove(file());
  (void)local_zone();
  (void)local_zone();
  EXPECT_EQ(take_local_zone_notice(), "[Time Zone] " + path + " is missing; using UTC");

  fs::create_symlink(test::zone_file("Asia/Tokyo"), file());
  (void)local_zone();
  EXPECT_EQ(take_local_zone_notice(), std::nullopt);
  fs::remove(file());
  (void)local_zone();
  EXPECT_EQ(take_local_zone_notice(), "[Time Zone] " + path + " is missing; using UTC");
}

}  // namespace
}  // namespace brolt
