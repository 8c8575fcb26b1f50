// The instants a usage call counts from: today's local start and the billing
// cycle's start, through the shared billing-cycle arithmetic (a midnight that
// a clock change skips starts at the first instant that exists).
#pragma once

#include <cstdint>

#include "common/billing_cycle.h"
#include "desktop/core/usage/usage_totals.h"

namespace brolt {

// The start of the local calendar day holding `now_unix`.
int64_t local_today_start(int64_t now_unix, const date::time_zone* zone);

UsageClockPoints usage_clock_points(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone);

}  // namespace brolt
