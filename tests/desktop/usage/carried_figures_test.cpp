// Every figure of both programs while a damaged file's rows are carried into
// the usage.db that took its place, and once they are all in: the desktop's
// totals and top programs (plain statements and the roll-up with its cache
// file), its daily history and quota status, the one-shot decision's cycle
// figure and the loop's sums. Each counts the rows above carried_below plus
// the uncarried sums, in one read snapshot, and equals what was used.
#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/loop_usage_sums.h"
#include "common/usage_counting.h"
#include "common/usage_retention.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_rollup.h"
#include "desktop/core/usage/usage_totals.h"
#include "service/service_config.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr int64_t kNow = 1'749'999'600;  // 2025-06-15 15:00 UTC: every period starts on an hour
constexpr int64_t kToday = kNow - 15 * 3600;
constexpr int64_t kCycle = 1'748'736'000;  // 2025-06-01, the cycle renewing on the 1st
constexpr int64_t kDailySince = kNow - 30 * 86400;
constexpr int64_t kFirstId = 101;  // the file set aside had lost its oldest rows to retention

struct Row {
  int64_t id = 0;
  std::string name;
  int64_t sent = 0, received = 0, at = 0;
};

class NoSystemUsage final : public NetworkUsageSource {
 public:
  Result<ProfileUsage> profile_usage(int64_t, int64_t) override { return fail("none"); }
  Result<std::vector<AttributedUsage>> attributed_usage(int64_t, int64_t) override { return fail("none"); }
};

using Figures = std::map<std::string, uint64_t>;

class CarriedFiguresTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    utc_ = date::locate_zone("UTC");
    db_ = make_db();
    // What the file set aside held: over a year, every period's rows.
    std::uniform_int_distribution<int64_t> at(kNow - 400 * 86400, kNow - 120), bytes(0, 3'000'000);
    std::uniform_int_distribution<int> program(0, 11);
    for (int64_t i = 0; i < 4000; i++)
      aside_.push_back({kFirstId + i, fmt::format("p{}.exe", program(rng_)), bytes(rng_), bytes(rng_), at(rng_)});
    for (int64_t i = 0; i < 10; i++)  // today's, more than the first batch takes
      aside_.push_back({kFirstId + 4000 + i, "today.exe", 1000 + i, 7, kToday + i * 3000});
  }

  void insert(const Row& r) {
    auto st = db_.prepare(
        "INSERT INTO usage_events (id, process_name, bytes_sent, bytes_received, recorded_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    st->bind_all(r.id != 0 ? std::optional(r.id) : std::nullopt, r.name, r.sent, r.received, r.at);
    ASSERT_TRUE(st->run());
    if (r.id == 0) {
      Row kept = r;
      kept.id = db_.last_insert_rowid();
      written_.push_back(kept);
    }
  }

  // The carrying's start: the sums of every row set aside, the mark, the
  // counter raised past them. A member's zero-byte row came first, at id 1.
  void begin_carrying() {
    ASSERT_TRUE(db_.exec("BEGIN"));
    insert({1, "member.exe", 0, 0, kNow - 100});
    written_.push_back({1, "member.exe", 0, 0, kNow - 100});
    UncarriedSums sums;
    for (const Row& r : aside_) sums.add(r.name, r.sent, r.received, r.at);
    carried_below_ = aside_.back().id;
    ASSERT_TRUE(begin_carried_rows(db_, carried_below_, sums));
    ASSERT_TRUE(
        db_.exec(fmt::format("UPDATE sqlite_sequence SET seq = {} WHERE name = 'usage_events'", carried_below_)));
    ASSERT_TRUE(db_.exec("COMMIT"));
  }

  // Carries the newest rows set aside, `count` of them, newest first.
  void carry(size_t count) {
    std::vector<Row> order = aside_;
    std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
    ASSERT_TRUE(db_.exec("BEGIN"));
    CarriedSums brought;
    for (size_t i = carried_; i < std::min(order.size(), carried_ + count); i++) {
      insert(order[i]);
      brought.add(order[i].name, order[i].sent, order[i].received, order[i].at);
    }
    ASSERT_TRUE(add_carried_rows(db_, brought));
    ASSERT_TRUE(db_.exec("COMMIT"));
    carried_ = std::min(order.size(), carried_ + count);
  }

  void write_new_rows(int count, int64_t from, int64_t to) {
    std::uniform_int_distribution<int64_t> at(from, to), bytes(0, 2'000'000);
    std::uniform_int_distribution<int> program(0, 13);
    ASSERT_TRUE(db_.exec("BEGIN"));
    for (int i = 0; i < count; i++)
      insert({0, fmt::format("p{}.exe", program(rng_)), bytes(rng_), bytes(rng_), at(rng_)});
    ASSERT_TRUE(db_.exec("COMMIT"));
  }

  // What was used: every row set aside and every row written since.
  Figures truth() const {
    std::vector<Row> all = aside_;
    all.insert(all.end(), written_.begin(), written_.end());
    auto since = [&](int64_t start) {
      uint64_t sum = 0;
      for (const Row& r : all)
        if (r.at >= start) sum += static_cast<uint64_t>(r.sent + r.received);
      return sum;
    };
    Figures f;
    for (const auto& [name, start] : starts()) f[name] = since(start);
    for (const auto& [label, start] : std::map<std::string, int64_t>{{"cycle", kCycle}, {"all", 0}})
      for (const Row& r : all)
        if (r.at >= start && r.sent + r.received > 0)
          f[fmt::format("top {} {}", label, r.name)] += static_cast<uint64_t>(r.sent + r.received);
    for (const Row& r : all)
      if (r.at >= kDailySince)
        f["day " + date::format("%F", date::floor<date::days>(date::sys_seconds{std::chrono::seconds(r.at)}))] +=
            static_cast<uint64_t>(r.sent + r.received);
    return f;
  }

  static std::map<std::string, int64_t> starts() {
    return {{"today", kToday},
            {"week", kNow - kWeekSeconds},
            {"30 days", kNow - kThirtyDaysSeconds},
            {"year", kNow - kYearSeconds},
            {"cycle", kCycle},
            {"all time", 0}};
  }

  // Every figure as each reader gives it, named by the reader; each must
  // equal the truth's figure of the same name.
  std::vector<std::pair<std::string, Figures>> read_figures(SharedUsageRollup& rollup, LoopUsageSums& loop) {
    std::vector<std::pair<std::string, Figures>> out;
    NoSystemUsage system;
    const UsageClockPoints at{kNow, kToday, kCycle};
    auto totals = [&](const std::string& reader, auto&& collect) {
      Figures f;
      for (const char* timeframe : {"", "all"}) {
        auto t = collect(timeframe[0] ? std::optional<std::string>(timeframe) : std::nullopt);
        EXPECT_TRUE(t) << reader << ": " << t.error();
        if (!t) return;
        f["today"] = t->today_bytes;
        f["week"] = t->weekly_bytes;
        f["30 days"] = t->monthly_30d_bytes;
        f["year"] = t->yearly_bytes;
        f["cycle"] = t->cycle_bytes;
        f["all time"] = t->lifetime_bytes;
        for (const auto& p : t->top_processes)
          f[fmt::format("top {} {}", timeframe[0] ? "all" : "cycle", p.process_name)] = p.total_bytes;
      }
      out.emplace_back(reader, f);
    };
    totals("desktop, statements", [&](const std::optional<std::string>& timeframe) {
      ReadSnapshot snapshot(db_);
      SqlUsageSums sums(db_);
      return collect_usage_totals(&sums, system, at, CycleCount{kCycle, 0}, timeframe);
    });
    totals("desktop, roll-up", [&](const std::optional<std::string>& timeframe) {
      return usage_totals_through(rollup, system, at, CycleCount{kCycle, 0}, timeframe);
    });

    auto daily = [&](const std::string& reader, const Result<std::vector<DailyUsage>>& days) {
      EXPECT_TRUE(days) << reader << ": " << days.error();
      Figures f;
      for (const auto& d : days.value_or(std::vector<DailyUsage>{}))
        if (d.bytes_used != 0) f["day " + d.date] = d.bytes_used;
      out.emplace_back(reader, f);
    };
    daily("daily history, statements", query_daily_usage_rollup(db_, kDailySince));
    {
      auto held = rollup.hold();
      ReadSnapshot snapshot(db_);
      auto whole = rollup.refresh(db_, *file_identity(db_path()));
      EXPECT_TRUE(whole && *whole);
      daily("daily history, roll-up", rollup.daily_since(db_, kDailySince));
    }

    Config config;
    config.quota_bytes = 500ull << 30;
    auto status = current_cycle_usage(config, kNow, utc_);
    EXPECT_TRUE(status) << status.error();
    out.push_back({"desktop quota status", {{"cycle", status ? status->used_bytes : 0}}});

    FakeClock clock(kNow);
    BroltConfig cfg;
    cfg.quota_bytes = 500ull << 30;
    cfg.reset_day = 1;
    auto decision = plan_cycle_usage(db_, cfg, clock, nullptr, utc_);
    EXPECT_TRUE(decision) << decision.error();
    out.push_back({"one-shot decision", {{"cycle", decision ? decision->used_bytes : 0}}});
    auto loop_decision = plan_cycle_usage(db_, cfg, clock, &loop, utc_);
    EXPECT_TRUE(loop_decision) << loop_decision.error();
    out.push_back({"loop's decision", {{"cycle", loop_decision ? loop_decision->used_bytes : 0}}});

    Figures sums;
    for (const auto& [name, start] : starts()) {
      auto used = used_since(db_, start, &loop);
      EXPECT_TRUE(used) << used.error();
      sums[name] = used.value_or(0);
    }
    out.emplace_back("loop's sums", sums);
    return out;
  }

  void expect_truth(SharedUsageRollup& rollup, LoopUsageSums& loop, int line) {
    SCOPED_TRACE(line);
    const Figures want = truth();
    for (const auto& [reader, got] : read_figures(rollup, loop)) {
      Figures expected;
      for (const auto& [name, value] : got) {
        auto it = want.find(name);
        expected[name] = it == want.end() ? 0 : it->second;
      }
      EXPECT_EQ(got, expected) << reader;
      // Every list names every program and day of its kind.
      const std::string kind = reader.starts_with("daily") ? "day " : reader.starts_with("desktop,") ? "top " : "";
      if (kind.empty()) continue;
      for (const auto& [name, value] : want) {
        if (name.starts_with(kind)) { EXPECT_TRUE(got.contains(name)) << reader << ": " << name; }
      }
    }
  }

  const date::time_zone* utc_ = nullptr;
  Db db_;
  std::vector<Row> aside_;    // the file set aside's rows
  std::vector<Row> written_;  // the rows written into the new file since
  size_t carried_ = 0;
  int64_t carried_below_ = 0;
  std::mt19937_64 rng_{80};
};

// A carrying just begun (a member's row at id 1, the newest rows carried,
// rows written since above them), then every row in and the carrying's end:
// each figure is what was used in both states. The roll-ups built during the
// carrying (the loop's and the desktop's, and one from the desktop's cache
// file) start over at the end, whatever the lowest id is. Retention during
// the carrying deletes no usage row.
TEST_F(CarriedFiguresTest, EveryFigureCountsTheRowsNotCarriedYet) {
  begin_carrying();
  write_new_rows(50, kNow - 110, kNow - 60);
  carry(3);  // the first batch: the newest rows
  write_new_rows(50, kNow - 60, kNow);

  const fs::path cache = data_.dir() / "user/brolt/usage_rollup.cache";
  SharedUsageRollup rollup([&] { return cache; });
  LoopUsageSums plain, built;
  while (*built.build_step(db_, 1000)) {}
  expect_truth(rollup, plain, __LINE__);
  expect_truth(rollup, built, __LINE__);
  EXPECT_EQ(built.last_source(), LoopUsageSums::Source::Rollup);
  rollup.save();

  // The rows carried count through the sums alone: retention leaves them.
  const int64_t rows = count(db_, "SELECT COUNT(*) FROM usage_events");
  auto pruned = prune_before(db_, kNow - 20 * 86400);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM usage_events"), rows);
  expect_truth(rollup, built, __LINE__);

  carry(aside_.size());
  write_new_rows(20, kNow - 30, kNow);
  ASSERT_TRUE(end_carried_rows(db_));
  expect_truth(rollup, plain, __LINE__);
  expect_truth(rollup, built, __LINE__);
  SharedUsageRollup restarted([&] { return cache; });
  expect_truth(restarted, built, __LINE__);
}

// Not carried yet, a minute counts whole while one of its rows lies at or
// after a period's start, and not at all otherwise; a program's hour the
// same. So a start inside a minute reads at most that minute's use more than
// was used from it on, and a program's figure at most that hour's use of it.
TEST_F(CarriedFiguresTest, AStartInsideABucketReadsAtMostThatBucketMore) {
  aside_ = {{101, "a.exe", 1000, 0, kCycle - 3000},
            {102, "a.exe", 100, 0, kCycle + 10},
            {103, "b.exe", 10, 0, kCycle + 50},
            {104, "a.exe", 1, 0, kCycle + 200}};
  begin_carrying();
  struct Case {
    int64_t start;
    uint64_t total;                            // the truth, and the minute cut more
    std::map<std::string, uint64_t> programs;  // the truth, and the hour cut more
  };
  const Case cases[] = {
      {kCycle + 30, 10 + 1 + 100, {{"a.exe", 1 + 100}, {"b.exe", 10}}},
      {kCycle + 60, 1, {{"a.exe", 1 + 100}}},
      {kCycle - 3000 + 1, 111, {{"a.exe", 101}, {"b.exe", 10}}},
      {kCycle - 3000, 1111, {{"a.exe", 1101}, {"b.exe", 10}}},
  };
  SharedUsageRollup rollup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    LoopUsageSums loop;
    EXPECT_EQ(loop.since(db_, c.start).value(), c.total);
    EXPECT_EQ(usage_since(db_, c.start).value(), c.total);
    ReadSnapshot snapshot(db_);
    ASSERT_TRUE(rollup.refresh(db_, *file_identity(db_path())).value());
    SqlUsageSums plain(db_);
    RollupUsageSums fast(rollup, db_);
    for (UsageSums* sums : std::initializer_list<UsageSums*>{&plain, &fast}) {
      auto since = sums->since(c.start);
      ASSERT_TRUE(since) << since.error();
      EXPECT_EQ(since->bytes_sent + since->bytes_received, c.total);
      auto top = sums->top_since(c.start, kTopProcessLimit);
      ASSERT_TRUE(top) << top.error();
      std::map<std::string, uint64_t> programs;
      for (const auto& p : *top)
        if (p.total_bytes != 0) programs[p.process_name] = p.total_bytes;
      EXPECT_EQ(programs, c.programs);
    }
  }
}

}  // namespace
}  // namespace brolt
