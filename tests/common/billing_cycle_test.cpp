/*
 * Checks the arithmetic of monthly billing cycles: which local day starts bound a cycle, what
 * projection follows from the usage so far, and which stored rows count. Expected times are mostly
 * written as local text, while the code under test gets Unix seconds and a zone; at() converts
 * between the two. The current time is passed in or comes from a fake clock, so results do not
 * depend on the day the tests run. The bounds are the base of the rest: the database test sums
 * rows from a cycle's start, and the entered usage is judged by whether its moment lies within
 * them.
 */
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Unix seconds of a local wall time in `zone` (must exist and be unique).
int64_t at(const char* zone, const char* local) {
  std::istringstream in(local);
  date::local_seconds ls;
  in >> date::parse("%Y-%m-%d %H:%M:%S", ls);
  // A failed expectation does not return, so a mistyped time is reported here and the conversion
  // below still runs.
  EXPECT_FALSE(in.fail()) << local;
  // No choice is passed to to_sys, so the date library throws for a local time the zone skips or
  // repeats. Tests that need such an instant write it in UTC.
  return date::locate_zone(zone)->to_sys(ls).time_since_epoch().count();
}

struct Row {
  uint32_t day;
  const char* zone;
  const char* now;
  const char* start;
  const char* next;
};

TEST(BillingCycle, BoundsTable) {
  // A reset day past the month's end falls on its last day, for that month only. With day 31, 10
  // February 2025 lies before the 28th, so its cycle runs from 31 January to 28 February; the next
  // one runs to 31 March, not 28 March. Day 0 acts as 1, and anything above 31 as 31. The reset
  // instant itself already belongs to the new cycle.
  std::vector<Row> rows = {
      {15, "UTC", "2025-03-10 09:00:00", "2025-02-15 00:00:00", "2025-03-15 00:00:00"},
      {15, "UTC", "2025-03-15 00:00:00", "2025-03-15 00:00:00", "2025-04-15 00:00:00"},
      {15, "UTC", "2025-03-14 23:59:59", "2025-02-15 00:00:00", "2025-03-15 00:00:00"},
      {31, "UTC", "2025-02-10 00:00:00", "2025-01-31 00:00:00", "2025-02-28 00:00:00"},
      {31, "UTC", "2024-02-29 10:00:00", "2024-02-29 00:00:00", "2024-03-31 00:00:00"},
      {31, "UTC", "2025-03-05 00:00:00", "2025-02-28 00:00:00", "2025-03-31 00:00:00"},
      {31, "UTC", "2025-04-30 12:00:00", "2025-04-30 00:00:00", "2025-05-31 00:00:00"},
      {30, "UTC", "2025-03-01 00:00:00", "2025-02-28 00:00:00", "2025-03-30 00:00:00"},
      {29, "UTC", "2025-02-28 12:00:00", "2025-02-28 00:00:00", "2025-03-29 00:00:00"},
      {29, "UTC", "2024-02-28 00:00:00", "2024-01-29 00:00:00", "2024-02-29 00:00:00"},
      {29, "UTC", "2024-03-01 00:00:00", "2024-02-29 00:00:00", "2024-03-29 00:00:00"},
      {0, "UTC", "2025-05-20 00:00:00", "2025-05-01 00:00:00", "2025-06-01 00:00:00"},
      {99, "UTC", "2025-02-10 00:00:00", "2025-01-31 00:00:00", "2025-02-28 00:00:00"},
      {4294967295U, "UTC", "2025-02-10 00:00:00", "2025-01-31 00:00:00", "2025-02-28 00:00:00"},
      {1, "UTC", "2025-12-31 23:00:00", "2025-12-01 00:00:00", "2026-01-01 00:00:00"},
      {10, "UTC", "2025-01-05 00:00:00", "2024-12-10 00:00:00", "2025-01-10 00:00:00"},
      // Cairo skips 00:00 on the last Friday of April: the day starts at 01:00.
      {25, "Africa/Cairo", "2025-04-10 12:00:00", "2025-03-25 00:00:00", "2025-04-25 01:00:00"},
      {25, "Africa/Cairo", "2025-05-01 12:00:00", "2025-04-25 01:00:00", "2025-05-25 00:00:00"},
      {25, "Africa/Cairo", "2025-03-28 00:00:00", "2025-03-25 00:00:00", "2025-04-25 01:00:00"},
      {26, "Africa/Cairo", "2024-05-01 00:00:00", "2024-04-26 01:00:00", "2024-05-26 00:00:00"},
      // ... and goes back an hour at midnight on the last Thursday of October.
      {30, "Africa/Cairo", "2025-10-31 12:00:00", "2025-10-30 00:00:00", "2025-11-30 00:00:00"},
      {9, "America/Havana", "2025-03-20 00:00:00", "2025-03-09 01:00:00", "2025-04-09 00:00:00"},
      {2, "America/Havana", "2025-11-10 00:00:00", "2025-11-02 00:00:00", "2025-12-02 00:00:00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("day {} in {} at {}", r.day, r.zone, r.now));
    const auto* zone = date::locate_zone(r.zone);
    CycleBounds b = billing_cycle_bounds(at(r.zone, r.now), r.day, zone);
    // Local text reads the same for both passes of a repeated midnight, so the Havana row for
    // November cannot tell which one was taken; the next test checks that by offset.
    EXPECT_EQ(format_local(b.start), r.start);
    EXPECT_EQ(format_local(b.next_reset), r.next);
  }
}

TEST(BillingCycle, ClockChangeDaysHaveOneDefinedStart) {
  const auto* cairo = date::locate_zone("Africa/Cairo");
  // The gap: 2025-04-25 00:00 does not exist; the day starts at 01:00 EEST (+3).
  int64_t gap_day = local_day_start(date::year{2025} / 4 / 25, cairo);
  // The offset is already that of summer time, as the day's first second comes after the change.
  EXPECT_EQ(local_time_at(gap_day, cairo).utc_offset, 3 * 3600);
  // 01:00 at +3 is 22:00 UTC the day before, the very instant at which midnight would have come at
  // the old +2.
  EXPECT_EQ(gap_day, at("UTC", "2025-04-24 22:00:00"));
  // Any time that day gives the same cycle start, not "now".
  for (const char* t : {"2025-04-25 01:00:00", "2025-04-25 13:30:00", "2025-04-25 23:59:59"})
    EXPECT_EQ(billing_cycle_bounds(at("Africa/Cairo", t), 25, cairo).start.unix, gap_day) << t;

  // Cairo's October change repeats 23:00-24:00 on Thursday; Friday's midnight is
  // unique. Havana repeats midnight itself: the later of the two (-05:00) is taken.
  const auto* havana = date::locate_zone("America/Havana");
  int64_t repeated = local_day_start(date::year{2025} / 11 / 2, havana);
  EXPECT_EQ(local_time_at(repeated, havana).utc_offset, -5 * 3600);
  // Midnight first comes at -04:00, which is 04:00 UTC, and again an hour later at -05:00, which
  // is 05:00 UTC.
  EXPECT_EQ(repeated, at("UTC", "2025-11-02 05:00:00"));
  auto b = billing_cycle_bounds(at("UTC", "2025-11-10 12:00:00"), 2, havana);
  EXPECT_EQ(b.start.unix, repeated);
}

TEST(BillingCycle, DerivedFiguresTable) {
  const int64_t day = 86400;
  const uint64_t gib = 1ULL << 30;
  // The cycle starts at Unix second 0, so each "now" in the table is also the time elapsed.
  CycleBounds thirty{{0, 0}, {30 * day, 0}};
  struct Fig {
    const char* name;
    int64_t now;
    uint64_t quota, used, projected;
    double pct;
    bool headroom;
  };
  // The projection is usage divided by elapsed time, times the cycle's length: 40 GiB in 10 of 30
  // days gives 120 GiB, 120 percent of 100. One hour in, that would turn 7 GiB into 5040, so the
  // usage stands as its own projection. A quota of 0 has no ratio and is reported as 100 percent
  // without headroom. In the saturating row the percentage is taken from the capped projection.
  std::vector<Fig> figs = {
      {"no use", 10 * day, 100 * gib, 0, 0, 0.0, true},
      {"quota 0", 10 * day, 0, 5, 15, 100.0, false},
      {"quota 0 and no use", 10 * day, 0, 0, 0, 100.0, false},
      {"one hour in: no projection", 3600, 100 * gib, 7 * gib, 7 * gib, 7.0, true},
      {"10 of 30 days, 40 of 100", 10 * day, 100 * gib, 40 * gib, 120 * gib, 120.0, false},
      {"10 of 30 days, 20 of 100", 10 * day, 100 * gib, 20 * gib, 60 * gib, 60.0, true},
      {"projection saturates", 2 * day, 1, 18446744073709551615ULL, 18446744073709551615ULL, 1.8446744073709552e21,
       false},
      {"exactly 90 percent is not headroom", 10 * day, 100, 30, 90, 90.0, false},
  };
  for (const auto& f : figs) {
    SCOPED_TRACE(f.name);
    CycleUsage u = cycle_usage_from(thirty, f.now, f.quota, f.used);
    EXPECT_EQ(u.projected_bytes, f.projected);
    EXPECT_DOUBLE_EQ(u.projected_pct, f.pct);
    EXPECT_EQ(u.within_headroom, f.headroom);
    EXPECT_EQ(u.quota_bytes, f.quota);
    EXPECT_EQ(u.used_bytes, f.used);
  }
  // At the cycle's start one second has elapsed; after its end none remains.
  CycleUsage start = cycle_usage_from(thirty, 0, 1, 0);
  // The floor of one second keeps the elapsed time from being zero, so a rate can be formed from
  // it.
  EXPECT_DOUBLE_EQ(start.elapsed_days, 1.0 / 86400);
  EXPECT_DOUBLE_EQ(start.cycle_days, 30.0);
  // The remaining time ignores that floor: it is the full 30 days, not one second less.
  EXPECT_DOUBLE_EQ(start.remaining_days, 30.0);
  EXPECT_DOUBLE_EQ(cycle_usage_from(thirty, 31 * day, 1, 0).remaining_days, 0.0);

  // Converting a negative, NaN or oversized double to an unsigned integer is undefined in C++, so
  // these values have to be caught before the cast. A half goes up: 2.5 gives 3, where rounding to
  // even would give 2.
  EXPECT_EQ(saturating_round_u64(2.5), 3u);
  EXPECT_EQ(saturating_round_u64(-1.0), 0u);
  EXPECT_EQ(saturating_round_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_round_u64(1e30), 18446744073709551615ULL);
}

TEST(BillingCycle, UsageComesFromTheDatabaseSinceTheCycleStart) {
  test::DataDirFixture data;
  auto db = open_usage_db(data.dir() / "usage.db");
  ASSERT_TRUE(db) << db.error();
  const auto* utc = date::locate_zone("UTC");
  FakeClock clock(at("UTC", "2025-03-11 00:00:00"));  // 10 days into a cycle from 1 March

  auto usage = cycle_usage_bytes(*db, 100, 1, clock, utc);
  ASSERT_TRUE(usage) << usage.error();
  // With no rows the sum is 0 and not an error.
  EXPECT_EQ(usage->used_bytes, 0u);
  EXPECT_TRUE(usage->within_headroom);

  // The time comes first here but is bound last, as ?3. An ASSERT inside the lambda leaves only
  // the lambda, so after a failed insert the test goes on and the sums below are off as well.
  auto insert = [&](int64_t when, int64_t sent, int64_t recv) {
    auto st = db->prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('a', ?1, ?2, ?3)");
    ASSERT_TRUE(st);
    st->bind_all(sent, recv, when);
    ASSERT_TRUE(st->run());
  };
  insert(at("UTC", "2025-02-28 23:59:59"), 1000, 1000);  // before the cycle
  insert(at("UTC", "2025-03-01 00:00:00"), 10, 5);       // at the start: counted
  insert(at("UTC", "2025-03-05 00:00:00"), 5, 10);
  insert(at("UTC", "2025-04-05 00:00:00"), 0, 10);  // in the future: counted too
  usage = cycle_usage_bytes(*db, 100, 1, clock, utc);
  ASSERT_TRUE(usage) << usage.error();
  // Both directions count: 15 + 15 + 10 = 40. The 2000 bytes recorded one second before the cycle
  // are left out.
  EXPECT_EQ(usage->used_bytes, 40u);
  EXPECT_EQ(format_local(usage->cycle_start), "2025-03-01 00:00:00");
  EXPECT_EQ(usage->projected_bytes, 124u);  // 40 / 10 days * 31 days
  // 124 of 100 is far beyond the limit of 90 percent, though only 40 have been used so far.
  EXPECT_FALSE(usage->within_headroom);

  // A negative sum counts as 0; a broken table is the caller's error.
  insert(at("UTC", "2025-03-06 00:00:00"), -500, 0);
  // The new row brings the sum to -460, which would become a huge number if it were simply
  // converted to unsigned.
  EXPECT_EQ(cycle_usage_bytes(*db, 100, 1, clock, utc)->used_bytes, 0u);
  // Has to stay last, as no query on this database can succeed afterwards.
  ASSERT_TRUE(db->exec("DROP TABLE usage_events"));
  EXPECT_FALSE(cycle_usage_bytes(*db, 100, 1, clock, utc));
}

// The one rule of the entered usage: from which instant a cycle's rows count,
// and what is added to them; the cycle's bounds are [start, next_reset).
TEST(BillingCycle, EnteredUsageCountsWithTheRowsFromItsMoment) {
  const CycleBounds march{{at("UTC", "2025-03-01 00:00:00"), 0}, {at("UTC", "2025-04-01 00:00:00"), 0}};
  const int64_t start = march.start.unix;
  const int64_t moment = at("UTC", "2025-03-10 12:00:00");
  struct Case {
    const char* name;
    EnteredUsage entered;
    CycleCount count;
  };
  // Each case gives the amount and its moment, then the instant from which rows count and what is
  // added to them. An amount entered within the cycle stands for the use up to its moment, so only
  // rows from then on are added to it. Without a moment, it is added to all rows since the start.
  // A moment outside the bounds, or an amount of 0, leaves just the rows from the start;
  // next_reset itself is already outside, one second earlier is not.
  const Case cases[] = {
      {"entered in the cycle", {40, moment}, {moment, 40}},
      {"entered at its first second", {40, start}, {start, 40}},
      {"entered at its last second", {40, march.next_reset.unix - 1}, {march.next_reset.unix - 1, 40}},
      {"entered without a moment", {40, std::nullopt}, {start, 40}},
      {"entered in the last cycle", {40, start - 1}, {start, 0}},
      {"entered at the next renewal", {40, march.next_reset.unix}, {start, 0}},
      {"no amount", {0, moment}, {start, 0}},
      {"no amount, no moment", {0, std::nullopt}, {start, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(cycle_count(c.entered, march), c.count) << c.name;
}

}  // namespace
}  // namespace brolt
