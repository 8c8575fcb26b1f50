/*
 * Finds the billing cycle around a moment and the bytes used in it. cycle_usage_bytes runs the
 * whole path: a checked clock reading gives the bounds, cycle_count settles where row counting
 * starts and what is added to it, used_since sums kept and deleted rows, and cycle_usage_from
 * derives the projection. Cycles are half-open, from one local reset midnight up to the next, and
 * byte sums saturate rather than wrap. The first failed read ends the path with its error.
 */
#include "common/billing_cycle.h"

#include <cmath>
#include <limits>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/loop_usage_sums.h"
#include "common/pruned_usage.h"
#include "common/usage_counting.h"

namespace brolt {
namespace {

using namespace std::chrono;

date::year_month add_months(date::year_month ym, int delta) { return ym + date::months(delta); }

}  // namespace

uint32_t cycle_day_for(const std::optional<std::string>& broadband_mode, std::optional<uint32_t> smart_reset_day,
                       uint32_t reset_day) {
  if (broadband_mode && *broadband_mode == "auto" && smart_reset_day) return *smart_reset_day;
  return reset_day;
}

// Day 31 in February 2025 gives the 28th, and day 0 gives the 1st.
date::year_month_day clamped_reset_date(int year, unsigned month, uint32_t day) {
  date::year_month ym{date::year{year}, date::month{month}};
  unsigned last = static_cast<unsigned>((date::year_month_day_last{ym / date::last}).day());
  unsigned d = day == 0 ? 1 : (day > last ? last : day);
  return ym / date::day{d};
}

// Without a zone the day starts at UTC midnight.
int64_t local_day_start(date::year_month_day day, const date::time_zone* zone) {
  date::local_seconds midnight{date::local_days{day}.time_since_epoch()};
  if (!zone) return midnight.time_since_epoch().count();
  auto info = zone->get_info(midnight);
  switch (info.result) {
    case date::local_info::unique: return midnight.time_since_epoch().count() - info.first.offset.count();
    case date::local_info::nonexistent:
      // The gap's end is the first instant of the day that exists.
      return info.second.begin.time_since_epoch().count();
    // Midnight happens twice when clocks go back over it. The offset after the change picks the
    // later one: going from +2 h to +1 h, 23:00 UTC rather than 22:00.
    case date::local_info::ambiguous:
    default: return midnight.time_since_epoch().count() - info.second.offset.count();
  }
}

// Each month is clamped from the configured day, so a short month does not shift later ones: day
// 31 on 15 March 2025 gives 28 February to 31 March.
CycleBounds billing_cycle_bounds(int64_t now_unix, uint32_t day, const date::time_zone* zone) {
  LocalTime now = local_time_at(now_unix, zone);
  date::local_days local_day = date::floor<date::days>(date::local_seconds{seconds{now.unix + now.utc_offset}});
  date::year_month_day ymd{local_day};
  date::year_month ym{ymd.year(), ymd.month()};
  auto midnight_of = [&](date::year_month m) {
    auto d = clamped_reset_date(static_cast<int>(m.year()), static_cast<unsigned>(m.month()), day);
    return local_time_at(local_day_start(d, zone), zone);
  };
  LocalTime candidate = midnight_of(ym);
  // The reset instant itself already belongs to the new cycle.
  if (now_unix < candidate.unix) return {midnight_of(add_months(ym, -1)), candidate};
  return {candidate, midnight_of(add_months(ym, 1))};
}

uint64_t quota_left(uint64_t quota_bytes, uint64_t used_bytes) {
  return used_bytes > quota_bytes ? 0 : quota_bytes - used_bytes;
}

CycleStage cycle_stage(uint64_t left_bytes, double remaining_days) {
  // Written as a negation so that NaN counts as mid-cycle; exactly 3 days left is already the end.
  if (!(remaining_days <= 3.0)) return CycleStage::MidCycle;
  return left_bytes >= kEndOfCycleReserveBytes ? CycleStage::EndSurplus : CycleStage::EndLowQuota;
}

uint64_t saturating_round_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  double r = std::round(v);
  // 2^64 is exactly representable; anything at or above it saturates.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// An entered amount with a time inside the cycle replaces the rows before it: in a cycle from 1000
// to 2000, 500 bytes entered at 1500 give {1500, 500}. Without a time it is added to the whole
// cycle's rows; with a time outside the cycle it is ignored.
CycleCount cycle_count(const EnteredUsage& entered, const CycleBounds& cycle) {
  const int64_t start = cycle.start.unix;
  if (entered.bytes == 0) return {start, 0};
  if (!entered.at) return {start, entered.bytes};
  const int64_t at = *entered.at;
  if (at < start || at >= cycle.next_reset.unix) return {start, 0};
  return {at, entered.bytes};
}

// 10 GB used after 10 days of a 30-day cycle projects to 30 GB, which is 75% of a 40 GB quota and
// within headroom.
CycleUsage cycle_usage_from(const CycleBounds& b, int64_t now, uint64_t quota_bytes, uint64_t used_bytes) {
  CycleUsage u;
  u.cycle_start = b.start;
  u.next_reset = b.next_reset;
  u.quota_bytes = quota_bytes;
  u.used_bytes = used_bytes;
  int64_t elapsed = now - b.start.unix;
  // Keeps the divisor positive, even if now lies before the start.
  if (elapsed < 2) elapsed = 1;
  int64_t length = b.next_reset.unix - b.start.unix;
  if (length < 2) length = 1;
  int64_t left = b.next_reset.unix - now;
  if (left <= 0) left = 0;
  u.elapsed_days = static_cast<double>(elapsed) / 86400.0;
  u.cycle_days = static_cast<double>(length) / 86400.0;
  u.remaining_days = static_cast<double>(left) / 86400.0;
  // 0.05 days is 72 minutes; until then a small burst would be scaled up enormously, so usage
  // stands as its own projection.
  if (u.elapsed_days > 0.05)
    u.projected_bytes = saturating_round_u64(static_cast<double>(used_bytes) / u.elapsed_days * u.cycle_days);
  else
    u.projected_bytes = used_bytes;
  // A zero quota counts as fully used, which also rules out headroom.
  u.projected_pct =
      quota_bytes != 0 ? static_cast<double>(u.projected_bytes) / static_cast<double>(quota_bytes) * 100.0 : 100.0;
  u.within_headroom = 90.0 > u.projected_pct;
  return u;
}

Result<uint64_t> usage_since(Db& db, int64_t since_unix) {
  // The mark, the sum and the uncarried rows must describe one state of the database. used_since
  // calls this with its own snapshot open, so snapshots have to nest.
  ReadSnapshot snapshot(db);
  auto mark = read_usage_rows_mark(db);
  if (!mark) return fail(mark.error());
  auto st = db.prepare(kCycleUsageSql);
  if (!st) return fail(st.error());
  st->bind_all(since_unix, mark->carried_below);
  auto row = st->step();
  if (!row) return fail(row.error());
  const int64_t sum = *row ? st->col_int64(0) : 0;
  auto more = uncarried_since(db, since_unix);
  if (!more) return fail(more.error());
  // A negative sum would turn into a huge count when cast.
  return add_saturating(sum < 0 ? uint64_t{0} : static_cast<uint64_t>(sum), more->total());
}

Result<uint64_t> used_since(Db& db, int64_t start, LoopUsageSums* sums) {
  // Rows retention deletes between the two reads would count in both, or in
  // neither.
  ReadSnapshot snapshot(db);
  auto kept = sums ? sums->since(db, start) : usage_since(db, start);
  if (!kept) return fail(kept.error());
  auto deleted = pruned_bytes_since(db, start);
  if (!deleted) return fail(deleted.error());
  return add_saturating(*kept, *deleted);
}

Result<uint64_t> cycle_used_bytes(Db& db, const CycleCount& count, LoopUsageSums* sums) {
  auto used = used_since(db, count.rows_from, sums);
  if (!used) return fail(used.error());
  return add_saturating(*used, count.added);
}

Result<CycleUsage> cycle_usage_bytes(Db& db, uint64_t quota_bytes, uint32_t day, Clock& clock,
                                     const date::time_zone* zone, LoopUsageSums* sums, const EnteredUsage& entered) {
  // Here a null zone means the machine's local zone, unlike in local_day_start.
  if (!zone) zone = local_zone();
  auto checked = clock.calendar_unix_secs();
  if (!checked) return fail(checked.error());
  // One reading serves both bounds and projection, so the two cannot disagree across a reset.
  const int64_t now = *checked;
  CycleBounds b = billing_cycle_bounds(now, day, zone);
  auto used = cycle_used_bytes(db, cycle_count(entered, b), sums);
  if (!used) return fail(used.error());
  return cycle_usage_from(b, now, quota_bytes, *used);
}

}  // namespace brolt
