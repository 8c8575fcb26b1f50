// Billing-cycle arithmetic shared by the service and the desktop: the cycle
// renews at local midnight of a day of the month, clamped to short months.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <date/date.h>

#include "common/byte_units.h"
#include "common/clock.h"
#include "common/local_zone.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace brolt {

// The cycle day the settings name: the learned day when the plan mode is
// exactly "auto" and one was learned, else the user's day.
uint32_t cycle_day_for(const std::optional<std::string>& broadband_mode, std::optional<uint32_t> smart_reset_day,
                       uint32_t reset_day);

// The date in that month whose day is `day`, clamped to the month's length.
// Day 0 counts as 1.
date::year_month_day clamped_reset_date(int year, unsigned month, uint32_t day);

// Start of the local calendar day: its midnight, or when a clock change skips
// midnight, the first instant that exists; when midnight happens twice, the
// later one.
int64_t local_day_start(date::year_month_day day, const date::time_zone* zone);

struct CycleBounds {
  LocalTime start;
  LocalTime next_reset;
};

// The cycle holding `now_unix`: [start, next_reset).
CycleBounds billing_cycle_bounds(int64_t now_unix, uint32_t day, const date::time_zone* zone);

struct CycleUsage {
  LocalTime cycle_start;
  LocalTime next_reset;
  uint64_t quota_bytes = 0;
  uint64_t used_bytes = 0;
  double elapsed_days = 0;
  double remaining_days = 0;
  double cycle_days = 0;
  uint64_t projected_bytes = 0;
  double projected_pct = 0;
  bool within_headroom = false;
};

// Usage the user entered with the plan as this cycle's use up to the moment
// it was entered (the provider's figure, which already holds what this
// machine recorded before then), and that moment.
struct EnteredUsage {
  uint64_t bytes = 0;
  std::optional<int64_t> at;  // Unix seconds
  bool operator==(const EnteredUsage&) const = default;
};

// How a cycle's usage is counted: the rows recorded from `rows_from` on, plus
// `added`.
struct CycleCount {
  int64_t rows_from = 0;
  uint64_t added = 0;
  bool operator==(const CycleCount&) const = default;
};

// The one rule every reader of a cycle's usage follows, for the cycle
// [cycle.start, cycle.next_reset):
// - an amount entered inside the cycle stands for the cycle's use up to its
//   moment: the rows from the moment on, plus the amount. A moment still
//   ahead of the clock (put back after the save) is no exception: the rows
//   before it are those the amount already holds, and counting them again
//   would raise alerts and hold updates on use counted twice;
// - an amount without a readable moment (a plan saved before the moment was
//   kept) counts as it always did: the cycle's rows plus the amount;
// - no amount, or one entered in another cycle: the cycle's rows alone.
CycleCount cycle_count(const EnteredUsage& entered, const CycleBounds& cycle);

// The derived figures of a cycle from its bounds, now and the bytes used.
CycleUsage cycle_usage_from(const CycleBounds& bounds, int64_t now_unix, uint64_t quota_bytes, uint64_t used_bytes);

// Where a cycle stands for holding feature updates back: in its last three
// days the quota left decides (whole gibibytes, so 3 GiB exactly is a
// surplus); before them updates are held.
enum class CycleStage { MidCycle, EndLowQuota, EndSurplus };
inline constexpr uint64_t kEndOfCycleReserveBytes = 3 * kGiB;
// Quota minus use, 0 when use is beyond the quota.
uint64_t quota_left(uint64_t quota_bytes, uint64_t used_bytes);
CycleStage cycle_stage(uint64_t left_bytes, double remaining_days);

// double → u64 rounding halves away from zero, saturating; NaN and negatives give 0.
uint64_t saturating_round_u64(double v);

// Bytes sent plus received in usage_events since ?1 (future rows included)
// of the rows every figure counts: those above carried_below (?2), all when
// it is null.
inline constexpr const char* kCycleUsageSql =
    "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE recorded_at >= ?1 AND "
    "(?2 IS NULL OR +id > ?2)";
// The same plus what a carrying has still to bring in (uncarried_since), in
// one read snapshot; a negative sum of the rows counts as 0.
Result<uint64_t> usage_since(Db& db, int64_t since_unix);

class LoopUsageSums;

// What was used from `start` on, as every reader counts it: the rows kept
// (usage_since; with `sums`, from those) and what retention deleted of them
// (pruned_bytes_since), read in one snapshot of `db`. Never less than was
// measured from `start` on, and at most the use of the hour `start` cuts more.
Result<uint64_t> used_since(Db& db, int64_t start, LoopUsageSums* sums = nullptr);

// What was used in a cycle counted by `count`: used_since(count.rows_from)
// plus count.added, saturating. The one figure of both programs: the
// service's decision and idle gate, the desktop's quota status, delayer,
// alerts and the pages' "This cycle".
Result<uint64_t> cycle_used_bytes(Db& db, const CycleCount& count, LoopUsageSums* sums = nullptr);

// The current cycle's usage (cycle_used_bytes) and projection; the database
// error when the sum fails. With `sums`, the rows' sum comes from those (the
// same figure without walking the cycle's rows on every call).
Result<CycleUsage> cycle_usage_bytes(Db& db, uint64_t quota_bytes, uint32_t day, Clock& clock,
                                     const date::time_zone* zone = nullptr, LoopUsageSums* sums = nullptr,
                                     const EnteredUsage& entered = {});

}  // namespace brolt
