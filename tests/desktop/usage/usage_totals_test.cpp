#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "common/usage_retention.h"
#include "desktop/core/usage/usage_clock.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_totals.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr int64_t kNow = 1'750'000'000;
constexpr int64_t kToday = kNow - 5 * 3600;
constexpr int64_t kCycle = kNow - 10 * 86400;
constexpr UsageClockPoints kAt{kNow, kToday, kCycle};

// The system's figures by period start; anything else fails.
class FakeSystemUsage final : public NetworkUsageSource {
 public:
  std::map<int64_t, ProfileUsage> profile;
  std::optional<std::vector<AttributedUsage>> apps;
  int64_t now = kNow;
  Result<ProfileUsage> profile_usage(int64_t from, int64_t to) override {
    EXPECT_EQ(to, now);
    auto it = profile.find(from);
    if (it == profile.end()) return fail("Failed to get connection profile: none");
    return it->second;
  }
  Result<std::vector<AttributedUsage>> attributed_usage(int64_t, int64_t) override {
    if (!apps) return fail("GetAttributedNetworkUsageAsync failed: none");
    return *apps;
  }
};

class UsageTotalsTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    db_ = make_db();
    add_usage(db_, "a.exe", 10, 5, kNow - 100);
    add_usage(db_, "b.exe", 100, 0, kToday);
    add_usage(db_, "b.exe", 1000, 1000, kToday - 1);
    add_usage(db_, "c.exe", 7, 0, kNow - kWeekSeconds);
    add_usage(db_, "c.exe", 70, 0, kNow - kWeekSeconds - 1);
    add_usage(db_, "d.exe", 500, 0, kNow - kThirtyDaysSeconds - 1);
    add_usage(db_, "e.exe", 9000, 0, kNow - kYearSeconds - 1);
  }
  Db db_;
  FakeSystemUsage system_;
};

uint64_t listed_total(const UsageTotals& t) {
  uint64_t sum = 0;
  for (const auto& p : t.top_processes) sum += p.total_bytes;
  return sum;
}

TEST_F(UsageTotalsTest, DatabasePeriodsCountFromTheirStarts) {
  SqlUsageSums sums(db_);
  UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 1000}, std::nullopt).value();
  EXPECT_EQ(t.today_sent, 110u);
  EXPECT_EQ(t.today_received, 5u);
  EXPECT_EQ(t.today_bytes, 115u);
  EXPECT_EQ(t.weekly_bytes, 2122u);
  EXPECT_EQ(t.monthly_30d_bytes, 2192u);
  EXPECT_EQ(t.yearly_bytes, 2692u);
  EXPECT_EQ(t.cycle_bytes, 2192u + 1000u);
  EXPECT_EQ(t.lifetime_bytes, 11692u);
  // The cycle listing's shares are of the cycle total with its starting bytes.
  ASSERT_EQ(t.top_processes.size(), 3u);
  EXPECT_EQ(t.top_processes[0].process_name, "b.exe");
  EXPECT_EQ(t.top_processes[0].bytes_sent, 1100u);
  EXPECT_EQ(t.top_processes[0].bytes_received, 1000u);
  EXPECT_EQ(t.top_processes[0].total_bytes, 2100u);
  EXPECT_DOUBLE_EQ(t.top_processes[0].percentage_of_today, 65.8);  // 2100 / 3192
}

TEST_F(UsageTotalsTest, TimeframeChoosesTheListingPeriod) {
  SqlUsageSums sums(db_);
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {"daily", 115},  {"weekly", 2122},    {"30d", 2192},       {"monthly_30d", 2192}, {"yearly", 2692},
      {"all", 11692},  {"all-time", 11692}, {"all_time", 11692}, {"lifetime", 11692},   {"monthly", 2192},
      {"Daily", 2192}, {"", 2192},          {std::nullopt, 2192}};
  for (const auto& [timeframe, expected] : cases) {
    UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, timeframe).value();
    EXPECT_EQ(listed_total(t), expected) << timeframe.value_or("(none)");
    double shares = 0;
    for (const auto& p : t.top_processes) shares += p.percentage_of_today;
    EXPECT_NEAR(shares, 100.0, 0.3) << timeframe.value_or("(none)");
  }
}

TEST_F(UsageTotalsTest, NoDatabaseAndNoSystemFiguresGiveZerosButTheStartingBytes) {
  UsageTotals t = collect_usage_totals(nullptr, system_, kAt, CycleCount{kCycle, 5'000}, "weekly").value();
  EXPECT_EQ(t.today_bytes + t.today_sent + t.today_received + t.weekly_bytes + t.monthly_30d_bytes + t.yearly_bytes,
            0u);
  EXPECT_EQ(t.cycle_bytes, 5'000u);
  EXPECT_EQ(t.lifetime_bytes, 0u);  // the entered amount is the cycle's, not a record
  EXPECT_TRUE(t.top_processes.empty());
}

TEST_F(UsageTotalsTest, NonZeroSystemFiguresReplaceTheDatabase) {
  SqlUsageSums sums(db_);
  const uint64_t gib = 1ull << 30;
  system_.profile[kToday] = {3, 4};                       // today: the system's split
  system_.profile[kNow - kWeekSeconds] = {0, 0};          // zero keeps the database figure
  system_.profile[kCycle] = {gib / 2, gib / 2};           // cycle: system + starting bytes
  system_.profile[kNow - kYearSeconds] = {1'000'000, 0};  // lifetime follows the largest measured period
  UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 5 * gib}, std::nullopt).value();
  EXPECT_EQ(t.today_sent, 3u);
  EXPECT_EQ(t.today_received, 4u);
  EXPECT_EQ(t.today_bytes, 7u);
  EXPECT_EQ(t.weekly_bytes, 2122u);
  EXPECT_EQ(t.yearly_bytes, 1'000'000u);
  EXPECT_EQ(t.cycle_bytes, 6 * gib);
  EXPECT_EQ(t.lifetime_bytes, 1'000'000u);

  system_.profile[kCycle] = {10, 0};
  t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, std::numeric_limits<uint64_t>::max() - 1},
                           std::nullopt)
          .value();
  EXPECT_EQ(t.cycle_bytes, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(t.lifetime_bytes, 1'000'000u);
}

// The cycle's total counts from where the entered usage says, plus its
// amount, whether the database or the system gives the bytes.
TEST_F(UsageTotalsTest, TheCycleTotalCountsFromTheEnteredUsagesMoment) {
  SqlUsageSums sums(db_);
  const int64_t moment = kToday - 1;  // b.exe's 2000 bytes and today's 115 after it
  UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{moment, 50}, std::nullopt).value();
  EXPECT_EQ(t.cycle_bytes, 2115u + 50u);
  EXPECT_EQ(t.monthly_30d_bytes, 2192u);

  system_.profile[kCycle] = {1'000'000, 0};  // the whole cycle's: not asked for
  system_.profile[moment] = {7'000, 0};
  t = collect_usage_totals(&sums, system_, kAt, CycleCount{moment, 50}, std::nullopt).value();
  EXPECT_EQ(t.cycle_bytes, 7'050u);
}

// A plan entered mid-cycle with the provider's 40.5 GiB: the cycle counts
// it until the renewal, and all time, which holds what this machine
// recorded, only grows across it as more is used, also once the renewal's
// retention has deleted the cycle before last.
TEST_F(UsageTotalsTest, AllTimeDoesNotFallAtARenewal) {
  using namespace date;
  using namespace std::chrono_literals;
  const uint64_t gib = 1ull << 30;
  const auto* utc = date::locate_zone("UTC");
  const auto at = [](year_month_day d, int hour) { return sys_days{d}.time_since_epoch() / 1s + hour * 3600; };
  ASSERT_TRUE(db_.exec("DELETE FROM usage_events"));
  add_usage(db_, "april.exe", gib, 4 * gib, at(2026_y / April / 10, 12));
  add_usage(db_, "before.exe", 0, 29 * gib, at(2026_y / May / 5, 12));  // held by the entered amount
  const EnteredUsage entered{81 * gib / 2, at(2026_y / May / 10, 12)};
  add_usage(db_, "after.exe", 0, gib, at(2026_y / May / 20, 12));

  SqlUsageSums sums(db_);
  auto totals_at = [&](int64_t now) {
    system_.now = now;
    return collect_usage_totals(&sums, system_, usage_clock_points(now, 1, utc),
                                cycle_count(entered, billing_cycle_bounds(now, 1, utc)), "all")
        .value();
  };
  const UsageTotals before = totals_at(at(2026_y / May / 29, 12));
  EXPECT_EQ(before.cycle_bytes, 83 * gib / 2);
  EXPECT_EQ(before.lifetime_bytes, 35 * gib);

  add_usage(db_, "renewed.exe", 0, gib, at(2026_y / June / 2, 12));
  auto deleted = prune_before(db_, retention_cutoff(at(2026_y / June / 3, 12), 1, utc));
  ASSERT_TRUE(deleted) << deleted.error();
  ASSERT_EQ(*deleted, 1);  // April's row
  const UsageTotals after = totals_at(at(2026_y / June / 3, 12));
  EXPECT_EQ(after.cycle_bytes, gib);
  EXPECT_EQ(after.lifetime_bytes, 36 * gib);
  ASSERT_EQ(after.top_processes.size(), 4u);
  EXPECT_EQ(after.top_processes[1].process_name, "april.exe");
  EXPECT_EQ(after.top_processes[1].bytes_sent, gib);
  EXPECT_EQ(after.top_processes[1].total_bytes, 5 * gib);
  // The all-time listing's shares are of that same total.
  double shares = 0;
  for (const auto& p : after.top_processes) shares += p.percentage_of_today;
  EXPECT_NEAR(shares, 100.0, 0.3);
}

// 1 GiB a day from 1 September, a quarter every six hours from two
// programs, and a retention pass every evening by the rule's cut-off: the
// renewals of 1 November, 1 December, 1 January, 1 February and 1 March
// each delete a month. Every evening, before and after the pass: all time
// is all that was measured, and no figure exceeds it or falls at the pass;
// yearly is all of it, and the other periods count what was measured inside
// them, deleted rows included, also where retention reached inside a period
// (30 days, just after the short February cycle).
TEST_F(UsageTotalsTest, RollingPeriodsKeepWhatRetentionDeleted) {
  using namespace date;
  using namespace std::chrono_literals;
  const uint64_t gib = 1ull << 30, quarter = gib / 4;
  const auto* utc = date::locate_zone("UTC");
  const auto day_at = [](year_month_day d) { return sys_days{d}.time_since_epoch() / 1s; };
  ASSERT_TRUE(db_.exec("DELETE FROM usage_events"));
  std::vector<int64_t> rows;  // every row's time; each is a quarter GiB
  const auto measured_since = [&](int64_t start) {
    return quarter * static_cast<uint64_t>(std::ranges::count_if(rows, [&](int64_t at) { return at >= start; }));
  };
  SqlUsageSums sums(db_);
  const auto totals_at = [&](int64_t now) {
    system_.now = now;
    return collect_usage_totals(&sums, system_, usage_clock_points(now, 1, utc),
                                cycle_count({}, billing_cycle_bounds(now, 1, utc)), "yearly")
        .value();
  };
  const auto figures = [](const UsageTotals& t) {
    return std::vector<uint64_t>{t.today_bytes,  t.weekly_bytes, t.monthly_30d_bytes,
                                 t.yearly_bytes, t.cycle_bytes,  t.lifetime_bytes};
  };
  int64_t deleted_before = 0;
  int cut_days = 0;
  for (int64_t day = day_at(2026_y / September / 1); day <= day_at(2027_y / March / 4); day += 86400) {
    for (int64_t q = 0; q < 4; q++) {
      add_usage(db_, q % 2 ? "b.exe" : "a.exe", 0, quarter, day + q * 21600);
      rows.push_back(day + q * 21600);
    }
    const int64_t now = day + 18 * 3600;
    SCOPED_TRACE(date::format("%F", sys_seconds{std::chrono::seconds(now)}));
    const UsageTotals before = totals_at(now);
    const int64_t cutoff = retention_cutoff(now, 1, utc);
    ASSERT_TRUE(prune_before(db_, cutoff));
    deleted_before = std::max(deleted_before, cutoff);
    const UsageTotals after = totals_at(now);

    const uint64_t all = quarter * rows.size();
    for (const UsageTotals* t : {&before, &after}) {
      EXPECT_EQ(t->lifetime_bytes, all);
      for (uint64_t figure : figures(*t)) EXPECT_LE(figure, all);
    }
    for (size_t i = 0; i < figures(after).size(); i++) EXPECT_GE(figures(after)[i], figures(before)[i]) << i;
    EXPECT_EQ(after.yearly_bytes, all);
    EXPECT_EQ(listed_total(after), all);  // the year's programs with what retention deleted of them
    EXPECT_EQ(after.today_bytes, gib);
    EXPECT_EQ(after.cycle_bytes, measured_since(usage_clock_points(now, 1, utc).cycle_start));
    EXPECT_EQ(after.weekly_bytes, measured_since(now - kWeekSeconds));
    const int64_t days30 = now - kThirtyDaysSeconds;
    EXPECT_EQ(after.monthly_30d_bytes, measured_since(days30));
    cut_days += days30 < deleted_before;
  }
  EXPECT_EQ(cut_days, 2);  // 1 and 2 March
  // Retention did delete: what is left starts at the last cut-off.
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM usage_events"),
            std::ranges::count_if(rows, [&](int64_t at) { return at >= deleted_before; }));
}

// On 2 March the start trim deletes January, a heavy 31 January among it (a
// row every 5 minutes from three programs, beside a light one every half
// hour on the other days). A period whose start falls on the deleted day
// reads what was measured inside it and at most the use of the hour the
// start cuts more, wherever in the hour it falls; its programs add up to it.
// A day an older version deleted (a day row without hours) counts whole
// while a row of it is inside, as it always did.
TEST_F(UsageTotalsTest, APeriodThatStartsOnADeletedDayCountsItByTheHour) {
  using namespace date;
  using namespace std::chrono_literals;
  const auto* utc = date::locate_zone("UTC");
  const auto at = [](year_month_day d, int h, int m, int sec) {
    return (sys_days{d} + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec))
               .time_since_epoch() /
           1s;
  };
  const int64_t jan31 = at(2026_y / January / 31, 0, 0, 0);
  ASSERT_TRUE(db_.exec("DELETE FROM usage_events"));
  std::vector<std::pair<int64_t, uint64_t>> rows;
  auto add = [&](const std::string& name, uint64_t bytes, int64_t when) {
    add_usage(db_, name, 0, static_cast<int64_t>(bytes), when);
    rows.emplace_back(when, bytes);
  };
  ASSERT_TRUE(db_.exec("BEGIN"));
  for (int64_t t = at(2026_y / January / 20, 0, 0, 0); t <= at(2026_y / March / 2, 0, 0, 0); t += 1800)
    if (t < jan31 || t >= jan31 + 86400) add("light.exe", 900 + t % 7, t);
  for (int64_t t = jan31; t < jan31 + 86400; t += 300)
    for (int p = 0; p < 3; p++) add(fmt::format("heavy{}.exe", p), 1'000'000 + 1000 * p + t % 997, t);
  ASSERT_TRUE(db_.exec("COMMIT"));
  const auto measured = [&](int64_t from, int64_t to = INT64_MAX) {
    uint64_t sum = 0;
    for (const auto& [when, bytes] : rows) sum += when >= from && when < to ? bytes : 0;
    return sum;
  };
  // What an older version deleted on 31 January: a day row, no hours.
  const int64_t legacy_last = at(2026_y / January / 31, 20, 0, 0);
  ASSERT_TRUE(db_.exec(kPrunedUsageSql));
  ASSERT_TRUE(db_.exec(kPrunedUsageDaysSql));
  ASSERT_TRUE(db_.exec("INSERT INTO pruned_usage VALUES ('legacy.exe', 0, 7777)"));
  auto legacy = db_.prepare("INSERT INTO pruned_usage_days VALUES (?1, 'legacy.exe', 0, 7777, ?2)");
  ASSERT_TRUE(legacy);
  legacy->bind_all(jan31 / 86400, legacy_last);
  ASSERT_TRUE(legacy->run());

  SqlUsageSums sums(db_);
  for (const auto& [h, m, sec] : std::vector<std::tuple<int, int, int>>{
           {10, 17, 23}, {10, 0, 0}, {10, 59, 59}, {0, 0, 1}, {19, 59, 59}, {20, 0, 1}, {23, 59, 59}}) {
    const int64_t now = at(2026_y / March / 2, h, m, sec);
    SCOPED_TRACE(date::format("%F %T", sys_seconds{std::chrono::seconds(now)}));
    ASSERT_TRUE(prune_before(db_, retention_cutoff(now, 1, utc)));
    ASSERT_EQ(count(db_, "SELECT MIN(recorded_at) FROM usage_events"), at(2026_y / February / 1, 0, 0, 0));
    system_.now = now;
    const int64_t start = now - kThirtyDaysSeconds;
    // The cycle from the same instant, as a wrongly believed date leaves it.
    UsageTotals t = collect_usage_totals(&sums, system_, usage_clock_points(now, 1, utc), {start, 0}, "30d").value();
    const uint64_t older = start <= legacy_last ? 7777 : 0;
    const uint64_t low = measured(start) + older, high = low + measured(start / 3600 * 3600, start);
    for (uint64_t figure : {t.monthly_30d_bytes, t.cycle_bytes}) {
      EXPECT_GE(figure, low);
      EXPECT_LE(figure, high);
    }
    EXPECT_EQ(t.cycle_bytes, t.monthly_30d_bytes);
    EXPECT_LE(t.weekly_bytes, t.monthly_30d_bytes);
    EXPECT_EQ(t.lifetime_bytes, measured(0) + 7777);
    EXPECT_EQ(listed_total(t), t.monthly_30d_bytes);
  }
}

// An older version's pruned_usage (a row per program, no day) counts in all
// time only, and the older version's own statements still work on the file
// once this one has deleted rows too. Whatever another program put into
// either table (text, negative, huge, nonsense times) fails and overflows
// nothing: no figure, no later retention.
TEST_F(UsageTotalsTest, OlderAndHostileDeletedUsage) {
  ASSERT_TRUE(db_.exec("DELETE FROM usage_events"));
  ASSERT_TRUE(db_.exec(kPrunedUsageSql));
  ASSERT_TRUE(db_.exec("INSERT INTO pruned_usage VALUES ('old.exe', 1000, 0)"));
  add_usage(db_, "old.exe", 7, 0, kNow - 20 * 86400);
  add_usage(db_, "new.exe", 0, 5, kNow - 20 * 86400);
  add_usage(db_, "new.exe", 0, 1, kNow);
  ASSERT_TRUE(prune_before(db_, kNow - 14 * 86400));
  SqlUsageSums sums(db_);
  UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, "30d").value();
  EXPECT_EQ(t.lifetime_bytes, 1013u);
  EXPECT_EQ(t.monthly_30d_bytes, 13u);
  EXPECT_EQ(t.weekly_bytes, 1u);
  EXPECT_EQ(listed_total(t), 13u);
  t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, "all").value();
  EXPECT_EQ(listed_total(t), 1013u);

  // The older version's deletion and its all-time reading, as it has them.
  add_usage(db_, "old.exe", 20, 0, kNow - 20 * 86400);
  ASSERT_TRUE(
      db_.exec("INSERT INTO pruned_usage (process_name, bytes_sent, bytes_received) "
               "SELECT process_name, CAST(TOTAL(MAX(bytes_sent, 0)) AS INTEGER), CAST(TOTAL(MAX(bytes_received, 0)) AS "
               "INTEGER) FROM usage_events WHERE id IN (SELECT id FROM usage_events WHERE recorded_at < 1748790400 "
               "ORDER BY recorded_at, id LIMIT 5000) GROUP BY process_name ON CONFLICT (process_name) DO UPDATE SET "
               "bytes_sent = CAST(MIN(bytes_sent + excluded.bytes_sent, 9.2e18) AS INTEGER), "
               "bytes_received = CAST(MIN(bytes_received + excluded.bytes_received, 9.2e18) AS INTEGER); "
               "DELETE FROM usage_events WHERE recorded_at < 1748790400;"));
  EXPECT_EQ(count(db_, "SELECT SUM(bytes_sent + bytes_received) FROM pruned_usage"), 1032);
  t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, "30d").value();
  EXPECT_EQ(t.lifetime_bytes, 1033u);
  EXPECT_EQ(t.monthly_30d_bytes, 13u);  // its deletion has no day

  // Hostile rows, by the day and by the hour: none fails, the sums saturate,
  // all time stays the largest.
  const int64_t day = kNow / 86400, hour = kNow / 3600;
  for (const char* row : {
           "(?1, 'text.exe', 'many', -5, ?2)",
           "(?1, 'huge.exe', 9200000000000000000, 9200000000000000000, ?2)",
           "(?1 - 1, 'huge.exe', 9200000000000000000, 1e300, ?2)",
           "(?1, 'when.exe', 1, 1, 'yesterday')",
           "(?1, x'00ff', 1, 1, ?2)",
           "(?1 + 100000000, 'ahead.exe', 3, 0, 9000000000000000000)",
           "(-9000000000000000000, 'behind.exe', 3, 0, -9000000000000000000)",
       }) {
    for (auto [table, bucket] : {std::pair{"pruned_usage_days", day}, std::pair{"pruned_usage_hours", hour}}) {
      auto st = db_.prepare(fmt::format("INSERT INTO {} VALUES {}", table, row));
      ASSERT_TRUE(st) << st.error();
      st->bind_all(bucket, kNow - 100);
      ASSERT_TRUE(st->run()) << row;
    }
  }
  for (const char* timeframe : {"daily", "weekly", "30d", "yearly", "all"}) {
    auto hostile = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, timeframe);
    ASSERT_TRUE(hostile) << hostile.error();
    EXPECT_EQ(hostile->today_bytes, UINT64_MAX) << timeframe;
    EXPECT_EQ(hostile->yearly_bytes, UINT64_MAX) << timeframe;
    EXPECT_EQ(hostile->lifetime_bytes, UINT64_MAX) << timeframe;
  }
  // A retention adding to the hostile days and programs.
  add_usage(db_, "huge.exe", INT64_MAX, INT64_MAX, kNow - 15 * 86400);
  add_usage(db_, "huge.exe", INT64_MAX, 1, kNow - 15 * 86400);
  add_usage(db_, "text.exe", 1, 1, kNow - 15 * 86400);
  add_usage(db_, "negative.exe", 1, 1, -5);
  const std::string old_day = std::to_string(day - 15), old_hour = std::to_string((kNow - 15 * 86400) / 3600);
  ASSERT_TRUE(db_.exec(fmt::format("UPDATE pruned_usage_days SET day = {} WHERE day = {}", old_day, day)));
  ASSERT_TRUE(db_.exec(fmt::format("UPDATE pruned_usage_hours SET hour = {} WHERE hour = {}", old_hour, hour)));
  auto deleted = prune_before(db_, kNow - 14 * 86400);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 4);
  EXPECT_EQ(count(db_, "SELECT last_at FROM pruned_usage_days WHERE process_name = 'negative.exe' AND day = -1"), -5);
  EXPECT_EQ(count(db_, "SELECT bytes_sent FROM pruned_usage_days WHERE process_name = 'text.exe' AND day = " + old_day),
            1);
  EXPECT_EQ(count(db_, "SELECT bytes_sent FROM pruned_usage_days WHERE process_name = 'huge.exe' AND day = " + old_day),
            9'200'000'000'000'000'000);
  EXPECT_EQ(
      count(db_, "SELECT bytes_sent FROM pruned_usage_hours WHERE process_name = 'huge.exe' AND hour = " + old_hour),
      9'200'000'000'000'000'000);
  EXPECT_EQ(count(db_, "SELECT last_at FROM pruned_usage_hours WHERE process_name = 'negative.exe' AND hour = -1"), -5);
}

TEST_F(UsageTotalsTest, SystemApplicationListWinsWhenItListsAnything) {
  SqlUsageSums sums(db_);
  system_.apps = std::vector<AttributedUsage>{{"C:\\Apps\\one.exe", 10, 0}};
  UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, "daily").value();
  ASSERT_EQ(t.top_processes.size(), 1u);
  EXPECT_EQ(t.top_processes[0].process_name, "one.exe");
  EXPECT_DOUBLE_EQ(t.top_processes[0].percentage_of_today, 100.0);

  system_.apps = std::vector<AttributedUsage>{};  // an empty list falls back to the database
  t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, "daily").value();
  EXPECT_EQ(listed_total(t), 115u);
}

TEST(MergeAttributedUsage, MergesByFileNameCaseSensitivelyAndKeepsTheTop25) {
  std::vector<AttributedUsage> in = {
      {"C:\\Program Files\\A\\chrome.exe", 100, 50},
      {"D:/other/chrome.exe", 25, 25},
      {"C:\\x\\Chrome.exe", 1, 0},
      {"", 99, 99},
      {"idle", 0, 0},
      {"SystemName", 9, 0},
  };
  auto out = merge_attributed_usage(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].process_name, "chrome.exe");
  EXPECT_EQ(out[0].bytes_sent, 125u);
  EXPECT_EQ(out[0].total_bytes, 200u);
  EXPECT_EQ(out[1].process_name, "SystemName");
  EXPECT_EQ(out[2].process_name, "Chrome.exe");
  EXPECT_DOUBLE_EQ(out[0].percentage_of_today, 95.2);  // 200 / 210

  std::vector<AttributedUsage> thirty;
  for (int i = 1; i <= 30; i++) thirty.push_back({"app" + std::to_string(i) + ".exe", uint64_t(i) * 100, 0});
  out = merge_attributed_usage(thirty);
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out.front().process_name, "app30.exe");
  EXPECT_EQ(out.back().process_name, "app6.exe");
  double shares = 0;
  for (const auto& p : out) shares += p.percentage_of_today;
  EXPECT_NEAR(shares, 100.0, 0.5);
}

TEST(SharePercent, RoundsHalvesAwayFromZeroAndZeroReference) {
  EXPECT_DOUBLE_EQ(share_percent(1, 16), 6.3);  // 62.5 tenths
  EXPECT_DOUBLE_EQ(share_percent(1, 3), 33.3);
  EXPECT_DOUBLE_EQ(share_percent(5, 0), 0.0);
}

TEST_F(UsageTotalsTest, ZeroReferenceListsZeroShares) {
  ASSERT_TRUE(db_.exec("DELETE FROM usage_events"));
  add_usage(db_, "quiet.exe", 0, 0, kNow - 10);
  SqlUsageSums sums(db_);
  UsageTotals t = collect_usage_totals(&sums, system_, kAt, CycleCount{kCycle, 0}, "daily").value();
  ASSERT_EQ(t.top_processes.size(), 1u);
  EXPECT_EQ(t.top_processes[0].percentage_of_today, 0.0);
}

}  // namespace
}  // namespace brolt
