// Where both programs cut old usage, latency and throughput rows: one rule,
// so the service's hourly retention and the desktop's start-up trim never
// disagree on what a billing cycle still counts.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/result.h"

namespace date {
class time_zone;
}

namespace brolt {

inline constexpr int64_t kRetentionSeconds = 1'209'600;  // 14 days

// Rows recorded before the cut-off go. 14 days back, but never past the
// start of the billing cycle before the current one (renewing on
// `cycle_day`): a reader whose clock is behind the pruner's (a clock put
// right after running ahead over a renewal) or whose zone has not reached
// the renewal yet still counts that cycle whole. Now before 1970 counts as 0.
int64_t retention_cutoff(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone);

// The cut-off at the clock's now in the machine's zone; an error for a clock
// outside the range of the date types, which must prune nothing.
Result<int64_t> retention_cutoff_now(Clock& clock, uint32_t cycle_day);

}  // namespace brolt
