#include <gtest/gtest.h>

#include <date/tz.h>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/service_log.h"
#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The hourly retention keeps every row of the current billing cycle, even
// when the cycle began more than 14 days ago.
TEST(RetentionStep, KeepsTheCurrentCycle) {
  test::DataDirFixture data;
  test::EnvGuard env;
  env.set("TZ", "UTC");
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), R"({"reset_day": 1})");
  const int64_t day = 86400;
  const int64_t march1 = date::sys_days{date::year{2025} / 3 / 1}.time_since_epoch().count() * day;
  FakeClock clock(march1 + 25 * day);  // 26 March
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  for (int64_t t : {march1 - 1, march1, march1 + 2 * day, march1 + 20 * day}) {
    auto st = steps.db().prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 1, ?1)");
    ASSERT_TRUE(st);
    st->bind(1, t);
    ASSERT_TRUE(st->run());
  }
  // The step starts the run; the batches go between passes.
  auto retain = [&] {
    steps.retention();
    while (steps.background_step()) {}
  };
  retain();
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 3);
  EXPECT_EQ(*steps.db().query_int64("SELECT MIN(recorded_at) FROM usage_events"), march1);

  // A cycle that began yesterday: the 14-day window holds.
  test::write_text(config_path(), R"({"reset_day": 25})");
  retain();
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 1);
}

// The prune-retention verb follows the loop's rule: the current billing
// cycle stays whole, however long ago it began.
TEST(RetentionStep, TheVerbKeepsTheCurrentCycleLikeTheLoop) {
  test::DataDirFixture data;
  data.env().set("TZ", "UTC");
  tzset();
  const int64_t now = real_clock().unix_secs();
  // A reset day whose cycle began more than 15 days ago.
  uint32_t day = 1;
  int64_t start = 0;
  for (; day <= 28; ++day) {
    start = billing_cycle_bounds(now, day, local_zone()).start.unix;
    if (now - start > 15 * 86400 + 3600) break;
  }
  ASSERT_LE(day, 28u);
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), fmt::format(R"({{"reset_day": {}}})", day));
  const fs::path db_path = data.dir() / "verb.db";
  {
    auto db = open_usage_db(db_path);
    ASSERT_TRUE(db) << db.error();
    for (int64_t t : {start - 1, start + 60}) {
      auto st = db->prepare(
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 1, ?1)");
      st->bind(1, t);
      ASSERT_TRUE(st->run());
    }
  }
  test::TempDir out;
  test::ChildProcess verb({BROLT_SERVICE_BIN, "prune-retention"}, {{"BROLT_DB_PATH", db_path.string()}}, out.path());
  ASSERT_EQ(verb.wait(std::chrono::seconds(60)), 0) << verb.err();
  EXPECT_NE(verb.out().find("[RETENTION] Pruned SQLite records older than 14 days successfully."), std::string::npos);
  auto db = Db::open(db_path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events"), 1);
  EXPECT_EQ(*db->query_int64("SELECT MIN(recorded_at) FROM usage_events"), start + 60);
}

// A clock outside what the date types hold prunes nothing: a clock in 2300
// would otherwise delete every row, one wrapped to 1715 none.
TEST(RetentionStep, ClockOutsideTheDateRangePrunesNothing) {
  test::DataDirFixture data;
  set_service_log_echo(false);
  FakeClock clock(1'750'000'000);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  ASSERT_TRUE(steps.db().exec(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 1, 1000)"));
  clock.set_unix(10'413'792'000);  // 2300-01-01
  steps.retention();
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 1);
  EXPECT_NE(test::read_text(service_log_path())
                .find("[RETENTION] Data retention pruning failed: the system clock reads 10413792000 seconds"),
            std::string::npos);
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt
