// The desktop's shared roll-up: its answers against the plain statements, and
// its cache file across restarts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <random>
#include <thread>

#include "common/files.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_rollup.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr int64_t kNow = 1'750'000'000;

class SharedRollupTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    db_ = make_db();
    cache_ = data_.dir() / "user/brolt/usage_rollup.cache";
  }

  void add_rows(int count, int64_t from, int64_t to) {
    ASSERT_TRUE(db_.exec("BEGIN"));
    std::uniform_int_distribution<int64_t> at(from, to), bytes(0, 5'000'000);
    std::uniform_int_distribution<int> proc(0, 29);
    for (int i = 0; i < count; i++)
      add_usage(db_, fmt::format("p{}.exe", proc(rng_)), bytes(rng_), bytes(rng_), at(rng_));
    ASSERT_TRUE(db_.exec("COMMIT"));
  }

  SharedUsageRollup::CachePath cache_path() {
    return [this] { return cache_; };
  }

  Result<bool> refresh(SharedUsageRollup& r) { return r.refresh(db_, *file_identity(db_path())); }

  // The roll-up's answers are the plain statements' answers.
  void expect_same(SharedUsageRollup& r) {
    SqlUsageSums plain(db_);
    RollupUsageSums fast(r, db_);
    EXPECT_EQ(*fast.lifetime(), *plain.lifetime());
    EXPECT_EQ(r.row_count(), *db_.query_int64("SELECT COUNT(*) FROM usage_events"));
    for (int64_t start : {int64_t{0}, kNow - 3600, kNow - 7 * 86400 + 17, kNow - 86400 + 1799}) {
      auto a = plain.since(start), b = fast.since(start);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->bytes_sent, b->bytes_sent) << start;
      EXPECT_EQ(a->bytes_received, b->bytes_received) << start;
      auto la = plain.top_since(start, 25), lb = fast.top_since(start, 25);
      ASSERT_TRUE(la && lb);
      ASSERT_EQ(la->size(), lb->size());
      for (size_t k = 0; k < la->size(); k++) EXPECT_EQ((*la)[k].total_bytes, (*lb)[k].total_bytes) << start;
      auto da = query_daily_usage_rollup(db_, start), db = r.daily_since(db_, start);
      ASSERT_TRUE(da && db);
      ASSERT_EQ(da->size(), db->size()) << start;
      for (size_t k = 0; k < da->size(); k++) {
        EXPECT_EQ((*da)[k].date, (*db)[k].date);
        EXPECT_EQ((*da)[k].bytes_used, (*db)[k].bytes_used);
      }
    }
  }

  Db db_;
  fs::path cache_;
  std::mt19937_64 rng_{7};
};

TEST_F(SharedRollupTest, ARestartReadsOnlyTheRowsAddedSinceTheCache) {
  add_rows(5000, kNow - 10 * 86400, kNow);
  {
    SharedUsageRollup first(cache_path());
    ASSERT_TRUE(refresh(first));
    EXPECT_EQ(first.last_rows_read(), 5000);
    first.save();
  }
  ASSERT_TRUE(fs::exists(cache_));
  EXPECT_EQ(fs::status(cache_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  add_rows(30, kNow, kNow + 60);
  SharedUsageRollup second(cache_path());
  ASSERT_TRUE(refresh(second));
  EXPECT_EQ(second.last_rows_read(), 30);
  expect_same(second);

  // Retention ran while the program was closed.
  ASSERT_TRUE(prune_before(db_, kNow - 5 * 86400 + 99));
  second.save();
  SharedUsageRollup third(cache_path());
  ASSERT_TRUE(refresh(third));
  EXPECT_LT(third.last_rows_read(), 1000);  // the hour at the new oldest row, not the table
  expect_same(third);
}

// A cache that does not belong to the table as it is now is not used: one
// of another file at the same path, one whose last row changed, a damaged one.
TEST_F(SharedRollupTest, ACacheOfAnotherTableIsNotUsed) {
  add_rows(300, kNow - 86400, kNow);
  {
    SharedUsageRollup r(cache_path());
    ASSERT_TRUE(refresh(r));
    r.save();
  }
  const std::string saved = *read_file(cache_);

  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"replaced file",
       [&] {
         db_ = Db();
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
         db_ = make_db();
         add_rows(400, kNow - 3600, kNow);  // more rows than the cache read
       }},
      {"last row rewritten", [&] { ASSERT_TRUE(db_.exec("UPDATE usage_events SET bytes_sent = bytes_sent + 1")); }},
      {"damaged",
       [&] {
         std::string bad = saved;
         bad[bad.size() / 2] ^= 0x40;
         ASSERT_TRUE(write_file_atomic(cache_, bad, 0600));
       }},
      {"cut short", [&] { ASSERT_TRUE(write_file_atomic(cache_, saved.substr(0, saved.size() - 9), 0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file_atomic(cache_, saved, 0600));
    c.change();
    SharedUsageRollup r(cache_path());
    ASSERT_TRUE(refresh(r));
    EXPECT_EQ(r.last_rows_read(), *db_.query_int64("SELECT COUNT(*) FROM usage_events"));
    expect_same(r);
  }
}

// A refresh held up in a read of the table does not hold up the answers, or
// another call's refresh, while sums are there to answer from.
TEST_F(SharedRollupTest, ALongReadDoesNotHoldUpOtherCalls) {
  add_rows(200, kNow - 86400, kNow);
  SharedUsageRollup r;
  ASSERT_TRUE(refresh(r));
  add_rows(50, kNow, kNow + 60);

  // A connection whose first step waits until released.
  auto slow = Db::open(db_path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(slow);
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
  } gate;
  sqlite3_progress_handler(
      slow->raw(), 1,
      [](void* p) {
        auto* g = static_cast<Gate*>(p);
        if (std::exchange(g->first, false)) {
          g->entered.set_value();
          g->released.wait();
        }
        return 0;
      },
      &gate);
  std::thread stuck([&] { EXPECT_TRUE(r.refresh(*slow, *file_identity(db_path()))); });
  gate.entered.get_future().wait();

  auto others = std::async(std::launch::async, [&] {
    EXPECT_TRUE(refresh(r));
    EXPECT_EQ(r.row_count(), 200);  // the sums from before the held-up read
    EXPECT_TRUE(r.since(db_, kNow - 3600));
  });
  const bool answered = others.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  gate.release.set_value();
  stuck.join();
  others.wait();
  EXPECT_TRUE(answered);
  EXPECT_EQ(r.row_count(), 250);
}

// The system's own figures: none here, so the database's count.
class NoSystemUsage final : public NetworkUsageSource {
 public:
  Result<ProfileUsage> profile_usage(int64_t, int64_t) override { return fail("none"); }
  Result<std::vector<AttributedUsage>> attributed_usage(int64_t, int64_t) override { return fail("none"); }
};

// A first call over more rows than one build step, without a cache: the
// roll-up is built in steps and gives the plain statements' figures.
TEST_F(SharedRollupTest, TheFirstCallOverALargeTableAnswersWhileTheRollupBuilds) {
  add_rows(300, kNow - 12 * 86400, kNow);
  ASSERT_TRUE(db_.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO usage_events "
      "(process_name, bytes_sent, bytes_received, recorded_at) SELECT 'p' || (i % 37) || '.exe', i % 1000, i % 7919, "
      "{} + i * 3 FROM n;",
      kRollupBuildStepRows + 50'000, kNow - 9 * 86400)));
  NoSystemUsage system;
  const UsageClockPoints at{kNow, kNow - 5 * 3600, kNow - 10 * 86400 + 77};
  const UsageTotals plain = collect_usage_totals(std::make_unique<SqlUsageSums>(db_).get(), system, at,
                                                 CycleCount{at.cycle_start, 5}, "weekly")
                                .value();
  ASSERT_GT(plain.lifetime_bytes, 0u);
  auto same = [&](const UsageTotals& t) {
    EXPECT_EQ(t.today_bytes, plain.today_bytes);
    EXPECT_EQ(t.today_sent, plain.today_sent);
    EXPECT_EQ(t.weekly_bytes, plain.weekly_bytes);
    EXPECT_EQ(t.monthly_30d_bytes, plain.monthly_30d_bytes);
    EXPECT_EQ(t.yearly_bytes, plain.yearly_bytes);
    EXPECT_EQ(t.cycle_bytes, plain.cycle_bytes);
    EXPECT_EQ(t.lifetime_bytes, plain.lifetime_bytes);
    ASSERT_EQ(t.top_processes.size(), plain.top_processes.size());
    for (size_t k = 0; k < t.top_processes.size(); k++) {
      EXPECT_EQ(t.top_processes[k].total_bytes, plain.top_processes[k].total_bytes) << k;
      EXPECT_EQ(t.top_processes[k].percentage_of_today, plain.top_processes[k].percentage_of_today) << k;
    }
  };

  SharedUsageRollup r;
  same(usage_totals_through(r, system, at, CycleCount{at.cycle_start, 5}, "weekly").value());
  EXPECT_TRUE(r.ready());
  EXPECT_FALSE(r.building());
  EXPECT_EQ(r.row_count(), *db_.query_int64("SELECT COUNT(*) FROM usage_events"));

  // A build already under way (the one started with the program) is waited
  // for, not done twice.
  SharedUsageRollup started;
  std::thread prime([&] { started.build(1000); });
  ASSERT_TRUE(test::eventually([&] { return started.building() || started.ready(); }));
  same(usage_totals_through(started, system, at, CycleCount{at.cycle_start, 5}, "weekly").value());
  prime.join();
  same(usage_totals_through(r, system, at, CycleCount{at.cycle_start, 5}, "weekly").value());
  EXPECT_LT(r.last_rows_read(), 10);
}

TEST_F(SharedRollupTest, AFailedRefreshKeepsTheLastGoodSums) {
  add_rows(100, kNow - 3600, kNow);
  SharedUsageRollup r;
  ASSERT_TRUE(refresh(r));
  const uint64_t before = r.lifetime();
  ASSERT_TRUE(db_.exec("ALTER TABLE usage_events RENAME TO gone"));
  EXPECT_FALSE(refresh(r));
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(r.lifetime(), before);
}

}  // namespace
}  // namespace brolt
