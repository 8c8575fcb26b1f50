#include <gtest/gtest.h>

#include <date/tz.h>

#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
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
  steps.retention();
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 3);
  EXPECT_EQ(*steps.db().query_int64("SELECT MIN(recorded_at) FROM usage_events"), march1);

  // A cycle that began yesterday: the 14-day window holds.
  test::write_text(config_path(), R"({"reset_day": 25})");
  steps.retention();
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 1);
}

}  // namespace
}  // namespace brolt
