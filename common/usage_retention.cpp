#include "common/usage_retention.h"

#include <algorithm>

#include "common/billing_cycle.h"

namespace brolt {

int64_t retention_cutoff(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone) {
  now_unix = std::max<int64_t>(now_unix, 0);
  const int64_t current_start = billing_cycle_bounds(now_unix, cycle_day, zone).start.unix;
  const int64_t previous_start = billing_cycle_bounds(current_start - 1, cycle_day, zone).start.unix;
  return std::min(now_unix - kRetentionSeconds, previous_start);
}

Result<int64_t> retention_cutoff_now(Clock& clock, uint32_t cycle_day) {
  auto now = clock.calendar_unix_secs();
  if (!now) return fail(now.error());
  return retention_cutoff(*now, cycle_day, local_zone());
}

}  // namespace brolt
