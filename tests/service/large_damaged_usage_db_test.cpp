// The loop over a usage.db larger than the start's whole check: the start
// reads only what its first decision needs, and damage anywhere else is
// found by the loop's own reads after it. Its usage sums read every row in
// bounded steps between passes; a step that meets damage (SQLite's error,
// or a page that reads as fewer rows without one) sets the file aside
// within that pass, and the loop's figures are then what was used but the
// damaged page's rows. Damage that comes later, or that only the desktop's
// reads meet, is found by the loop's next round of reads.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/service_log.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/service_steps.h"
#include "service/usage_db_recheck.h"
#include "tests/support/big_usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSetAside = "moved aside as usage.db.corrupt-";

std::string service_log() {
  return fs::exists(service_log_path()) ? test::read_text(service_log_path()) : std::string();
}

// The used figure of the loop's last decision in the log.
std::string last_decision() {
  const std::string log = service_log();
  const size_t at = log.rfind("] Quota Telemetry: used=");
  if (at == std::string::npos) return "no decision";
  return log.substr(at + 2, log.find(" / ", at) - at - 2);
}

std::string decision_of(uint64_t used) { return "Quota Telemetry: used=" + format_bytes(used); }

// The loop's own steps in this process at the big file's time.
struct Loop {
  FakeClock clock{test::big_usage_db().now};
  MemoryRegistry registry;
  ServiceSteps steps{ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}}};
  // Steps between passes, resting between them as the loop does, at most
  // `most`, until `done` holds or none is left to take.
  template <class Done>
  int between_passes(int most, Done done) {
    int taken = 0;
    for (; taken < most && !done() && steps.background_step(); ++taken)
      std::this_thread::sleep_for(steps.background_rest());
    return taken;
  }
};

// Steps enough for the usage sums to read every row of the big file once.
int build_steps() { return static_cast<int>(test::big_usage_db().rows / kUsageSumsBuildRows) + 2; }

void write_config() {
  test::write_text(data_dir() / "config.json",
                   fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", test::big_usage_db().reset_day));
}

TEST(LargeDamagedUsageDb, TheLoopSetsTheFileAsideWithinAPassOfMeetingTheDamage) {
  set_service_log_echo(false);
  const test::BigUsageDb& big = test::big_usage_db();
  const int64_t cycle_start = billing_cycle_bounds(big.now, big.reset_day, date::locate_zone("UTC")).start.unix;
  for (const test::UsageDamage& damage : test::usage_damages()) {
    for (const test::DamagePlace& place : test::kDamagePlaces) {
      SCOPED_TRACE(fmt::format("{}, {}", damage.name, place.name));
      test::DataDirFixture data;
      write_config();
      test::copy_big_usage_db(usage_db_fixed_path());
      const std::vector<int64_t> lost = damage.apply(usage_db_fixed_path(), place.leaf);
      ASSERT_GT(lost.size(), 20u);
      test::UsageTruth truth(big.file, lost);

      Loop loop;
      ASSERT_TRUE(loop.steps.start_before_timers());
      const auto aside = [] { return service_log().find(kSetAside) != std::string::npos; };
      // The start found it, or the build of the sums does, at the step that
      // reads the damaged page.
      const int taken = loop.between_passes(build_steps(), aside);
      // A plan save runs the decision again, the rows still to carry: what
      // was used but the lost rows.
      loop.steps.decision_engine();
      EXPECT_EQ(last_decision(), decision_of(truth.since(cycle_start)));
      EXPECT_TRUE(aside()) << service_log();
      EXPECT_LE(taken, (lost.front() - 1) / kUsageSumsBuildRows + 1);
      EXPECT_NE(service_log().find("Carrying the rows of usage.db.corrupt-"), std::string::npos) << service_log();
      EXPECT_TRUE(loop.steps.shutdown());
    }
  }
}

// The page the desktop's reads meet after the loop has read every row: the
// desktop fails its figures with the reason; the loop's next round reads
// every row again and sets the file aside, kUsageRecheckEvery after the last
// round at most.
TEST(LargeDamagedUsageDb, DamageOnlyTheDesktopMeetsReachesTheLoopWithinItsNextRound) {
  set_service_log_echo(false);
  const test::BigUsageDb& big = test::big_usage_db();
  test::DataDirFixture data;
  write_config();
  test::copy_big_usage_db(usage_db_fixed_path());
  // The damaged page as a copy of the file would have it.
  const fs::path copy = data.dir() / "copy.db";
  test::copy_big_usage_db(copy);
  int64_t page = 0;
  const std::vector<int64_t> lost = test::damage_leaf_read_as_end(copy, "usage_events", 0.3, &page);
  ASSERT_FALSE(lost.empty());

  Loop loop;
  ASSERT_TRUE(loop.steps.start_before_timers());
  loop.between_passes(10 * build_steps(), [] { return false; });
  ASSERT_TRUE(loop.steps.own_db());
  ASSERT_EQ(service_log().find(kSetAside), std::string::npos) << service_log();

  // Written by another process, as a disk or a member would: this one holds
  // the file open, and closing a descriptor of it here would drop its locks.
  const int64_t page_size = 4096;
  {
    std::ifstream f(copy, std::ios::binary);
    std::string bytes(page_size, '\0');
    f.seekg((page - 1) * page_size);
    ASSERT_TRUE(f.read(bytes.data(), page_size));
    test::write_text(data.dir() / "page", bytes);
  }
  test::ChildProcess dd({"dd", "if=" + (data.dir() / "page").string(), "of=" + usage_db_fixed_path().string(),
                         "bs=4096", "seek=" + std::to_string(page - 1), "conv=notrunc", "status=none"},
                        {}, data.dir());
  ASSERT_EQ(dd.wait(30s), 0) << dd.err();
  // A commit on another connection, as the desktop's writes are: no
  // connection keeps the page from before in its cache.
  {
    auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->busy_timeout(5000));
    ASSERT_TRUE(other->exec("INSERT OR REPLACE INTO system_info VALUES ('other', 'program', 1)"));
  }

  auto days = daily_usage_from_db(big.now, 365);
  ASSERT_FALSE(days) << "the desktop's build read past the damage";
  EXPECT_NE(days.error().find("malformed"), std::string::npos) << days.error();

  // The loop's passes go on as before until its next round is due.
  loop.between_passes(10 * build_steps(), [] { return false; });
  EXPECT_EQ(service_log().find(kSetAside), std::string::npos);
  loop.clock.advance(kUsageRecheckEvery);
  loop.between_passes(build_steps(), [] { return service_log().find(kSetAside) != std::string::npos; });
  EXPECT_NE(service_log().find(kSetAside), std::string::npos) << service_log();
  EXPECT_TRUE(loop.steps.shutdown());
}

}  // namespace
}  // namespace brolt
