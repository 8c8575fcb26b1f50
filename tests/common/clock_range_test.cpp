// A system clock outside what the date types hold is clamped or refused,
// never wrapped into another century.
#include <gtest/gtest.h>

#include <time.h>

#include <date/date.h>

#include "common/clock.h"

namespace brolt {
namespace {

int64_t unix_of(date::year_month_day d) { return int64_t{date::sys_days{d}.time_since_epoch().count()} * 86400; }

TEST(ClockRange, FarFutureAndPre1970ReadingsAreNeverWrapped) {
  using namespace date;
  struct Case {
    const char* name;
    int64_t raw;
    bool usable;
    int64_t clamped;
  } cases[] = {
      {"2025", unix_of(2025_y / 6 / 15), true, unix_of(2025_y / 6 / 15)},
      {"2300, past the nanosecond range", unix_of(2300_y / 1 / 1), false, kLatestCalendarUnixSecs},
      {"2262, a year short of the end", unix_of(2262_y / 1 / 1), false, kLatestCalendarUnixSecs},
      {"1969", -86400, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    clock.set_unix(c.raw);
    EXPECT_EQ(clock.raw_unix_secs(), c.raw);
    EXPECT_EQ(clock.unix_secs(), c.clamped);
    // WallTime holds the clamped instant, not one in 1715.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count(), c.clamped);
    auto checked = clock.calendar_unix_secs();
    EXPECT_EQ(checked.has_value(), c.usable);
    if (!checked) { EXPECT_TRUE(checked.error().starts_with("the system clock reads ")) << checked.error(); }
  }
  // The real clock reads seconds directly.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  EXPECT_LE(std::abs(real_clock().raw_unix_secs() - ts.tv_sec), 2);
}

}  // namespace
}  // namespace brolt
