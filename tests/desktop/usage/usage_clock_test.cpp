#include <gtest/gtest.h>

#include <date/tz.h>

#include "desktop/core/usage/usage_clock.h"

namespace brolt {
namespace {

int64_t utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  using namespace date;
  auto t = sys_days{year{y} / month{m} / day{d}} + std::chrono::hours{h} + std::chrono::minutes{mi};
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(UsageClock, TodayStartsAtTheFirstInstantOfTheLocalDay) {
  const date::time_zone* cairo = date::locate_zone("Africa/Cairo");
  // 2025-04-25: Cairo skips 00:00-00:59; the day starts at 01:00 (+03:00).
  EXPECT_EQ(local_today_start(utc(2025, 4, 25, 12), cairo), utc(2025, 4, 24, 22));
  // An ordinary day: midnight at +02:00.
  EXPECT_EQ(local_today_start(utc(2025, 1, 10, 12), cairo), utc(2025, 1, 9, 22));
  // Just after local midnight the day is the new one.
  EXPECT_EQ(local_today_start(utc(2025, 1, 9, 22, 1), cairo), utc(2025, 1, 9, 22));
  EXPECT_EQ(local_today_start(utc(2025, 1, 9, 21, 59), cairo), utc(2025, 1, 8, 22));

  // Havana repeats 00:00 on 2025-11-02: the day starts at the later one (-05:00).
  const date::time_zone* havana = date::locate_zone("America/Havana");
  EXPECT_EQ(local_today_start(utc(2025, 11, 2, 15), havana), utc(2025, 11, 2, 5));

  UsageClockPoints p = usage_clock_points(utc(2025, 5, 1, 10), 25, cairo);
  EXPECT_EQ(p.cycle_start, utc(2025, 4, 24, 22));  // 2025-04-25 01:00 local
  EXPECT_EQ(p.now, utc(2025, 5, 1, 10));
}

}  // namespace
}  // namespace brolt
