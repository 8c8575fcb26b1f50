/*
 * Derives today's start and the cycle's start from one instant and one zone, so the two agree.
 */
#include "desktop/core/usage/usage_clock.h"

namespace brolt {

int64_t local_today_start(int64_t now_unix, const date::time_zone* zone) {
  LocalTime now = local_time_at(now_unix, zone);
  // Adding the offset gives local wall time: 82800 at +7200 becomes 90000, which floors to day 1.
  date::local_days day = date::floor<date::days>(date::local_seconds{std::chrono::seconds{now.unix + now.utc_offset}});
  return local_day_start(date::year_month_day{day}, zone);
}

UsageClockPoints usage_clock_points(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone) {
  return UsageClockPoints{now_unix, local_today_start(now_unix, zone),
                          billing_cycle_bounds(now_unix, cycle_day, zone).start.unix};
}

}  // namespace brolt
