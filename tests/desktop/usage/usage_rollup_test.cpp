// The desktop's shared roll-up: its answers against the plain statements, and
// its cache file across restarts.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <atomic>
#include <mutex>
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

// Compares SharedUsageRollup's figures with those of plain SQL over usage_events, through
// restarts, stepwise builds, concurrent deletion and a failed refresh. The fixture owns the
// database connection, the cache path and a seeded generator; tests add rows, refresh a roll-up
// and hand it to expect_same, which runs both ways of summing side by side. The roll-up has to be
// refreshed before that comparison, since its row count must equal the table's. The larger tests
// go through usage_totals_through instead, which is given no prior refresh.
constexpr int64_t kNow = 1'750'000'000;

class SharedRollupTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    db_ = make_db();
    cache_ = data_.dir() / "user/brolt/usage_rollup.cache";
  }

  // Both time bounds are inclusive, so a row may fall exactly on to. The generator carries on
  // between calls, so a second batch differs from the first. One transaction holds the whole
  // batch.
  void add_rows(int count, int64_t from, int64_t to) {
    ASSERT_TRUE(db_.exec("BEGIN"));
    std::uniform_int_distribution<int64_t> at(from, to), bytes(0, 5'000'000);
    std::uniform_int_distribution<int> proc(0, 29);
    for (int i = 0; i < count; i++)
      add_usage(db_, fmt::format("p{}.exe", proc(rng_)), bytes(rng_), bytes(rng_), at(rng_));
    ASSERT_TRUE(db_.exec("COMMIT"));
  }

  // The callable reads cache_ through this, so the fixture must outlive each roll-up made with it.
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
    // kNow is 400 s past an hour, so the three later starts lie 400, 417 and 2199 s into theirs. A
    // sum of whole hours alone would take in rows before such a start or drop rows after it. Start
    // 0 takes the whole table.
    for (int64_t start : {int64_t{0}, kNow - 3600, kNow - 7 * 86400 + 17, kNow - 86400 + 1799}) {
      auto a = plain.since(start), b = fast.since(start);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->bytes_sent, b->bytes_sent) << start;
      EXPECT_EQ(a->bytes_received, b->bytes_received) << start;
      auto la = plain.top_since(start, 25), lb = fast.top_since(start, 25);
      ASSERT_TRUE(la && lb);
      ASSERT_EQ(la->size(), lb->size());
      // Only the totals are compared rank by rank, not the names, because programs with equal
      // totals may come in either order.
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
    // The scope ends this roll-up before the next one exists, so the next can know the 5000 rows
    // only from the cache file.
    SharedUsageRollup first(cache_path());
    ASSERT_TRUE(refresh(first));
    EXPECT_EQ(first.last_rows_read(), 5000);
    first.save();
  }
  ASSERT_TRUE(fs::exists(cache_));
  EXPECT_EQ(fs::status(cache_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // The new rows start at the second where the first batch may end, so a time stamp alone does not
  // tell new rows from cached ones.
  add_rows(30, kNow, kNow + 60);
  SharedUsageRollup second(cache_path());
  ASSERT_TRUE(refresh(second));
  EXPECT_EQ(second.last_rows_read(), 30);
  expect_same(second);

  // Retention ran while the program was closed.
  ASSERT_TRUE(prune_before(db_, kNow - 5 * 86400 + 99));
  // This roll-up has not refreshed since the deletion, so the cache it writes still counts the
  // deleted rows, and the third one has to reconcile that with the shorter table.
  second.save();
  SharedUsageRollup third(cache_path());
  ASSERT_TRUE(refresh(third));
  // 5000 rows over 240 hours are about 21 an hour, while about 2500 rows remain after the
  // deletion, so the limit of 1000 tells a partial read from a full one.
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
         // Assigning an empty Db closes the connection before its files go. The -wal and -shm
         // files must go too, or SQLite could pair the old log with the new database. Removing a
         // file that does not exist is no error here.
         db_ = Db();
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
         db_ = make_db();
         add_rows(400, kNow - 3600, kNow);  // more rows than the cache read
       }},
      {"last row rewritten", [&] { ASSERT_TRUE(db_.exec("UPDATE usage_events SET bytes_sent = bytes_sent + 1")); }},
      {"damaged",
       [&] {
         std::string bad = saved;
         // Flips a single bit and keeps the length, so the file's size gives no hint of the
         // damage.
         bad[bad.size() / 2] ^= 0x40;
         ASSERT_TRUE(write_file_atomic(cache_, bad, 0600));
       }},
      {"cut short", [&] { ASSERT_TRUE(write_file_atomic(cache_, saved.substr(0, saved.size() - 9), 0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the good cache back, whatever the case before left at that path.
    ASSERT_TRUE(write_file_atomic(cache_, saved, 0600));
    c.change();
    SharedUsageRollup r(cache_path());
    ASSERT_TRUE(refresh(r));
    // A count equal to the whole table shows that nothing was taken from the cache; using even
    // part of it would read fewer rows.
    EXPECT_EQ(r.last_rows_read(), *db_.query_int64("SELECT COUNT(*) FROM usage_events"));
    expect_same(r);
  }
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
  // A recursive statement makes the rows inside SQLite, 50,000 more than one build step takes, so
  // a single step cannot finish. The 300 rows added before reach back 12 days, these only 9.
  ASSERT_TRUE(db_.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) INSERT INTO usage_events "
      "(process_name, bytes_sent, bytes_received, recorded_at) SELECT 'p' || (i % 37) || '.exe', i % 1000, i % 7919, "
      "{} + i * 3 FROM n;",
      kRollupBuildStepRows + 50'000, kNow - 9 * 86400)));
  NoSystemUsage system;
  const UsageClockPoints at{kNow, kNow - 5 * 3600, kNow - 10 * 86400 + 77};
  // The temporary SqlUsageSums lives until the end of the full expression, so the raw pointer
  // stays valid throughout the call.
  const UsageTotals plain = collect_usage_totals(std::make_unique<SqlUsageSums>(db_).get(), system, at,
                                                 CycleCount{at.cycle_start, 5}, "weekly")
                                .value();
  // Without this, two sets of zeros would pass as equal.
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
  // ready() counts as well, because the build may finish between two polls and building() would
  // then never be seen.
  ASSERT_TRUE(test::eventually([&] { return started.building() || started.ready(); }));
  same(usage_totals_through(started, system, at, CycleCount{at.cycle_start, 5}, "weekly").value());
  prime.join();
  same(usage_totals_through(r, system, at, CycleCount{at.cycle_start, 5}, "weekly").value());
  // The table has not changed since this roll-up was built, so another call must not read it
  // again.
  EXPECT_LT(r.last_rows_read(), 10);
}

// Two windows asking for totals while the start trim deletes in batches that
// stop inside one flush's rows (10 programs share each hour's time stamp):
// every answer is of one state of the file. All time is always what was
// measured, and each period reads what was measured inside it and at most the
// use of the hour its start cuts more; a listing of all programs adds up to
// its period's figure. The trim waits for both windows to read each state.
TEST_F(SharedRollupTest, TwoCallersDuringTheTrimAnswerFromOneState) {
  // A listing can add up to its period's figure only if it has room for each program, so this must
  // stay within the listing's length.
  constexpr int kPrograms = 10;
  constexpr int64_t kHour = 3600;
  std::vector<std::pair<int64_t, int64_t>> measured_rows;  // (time, bytes)
  ASSERT_TRUE(db_.exec("BEGIN"));
  for (int64_t at = kNow - 32 * 86400; at <= kNow; at += kHour)
    for (int p = 0; p < kPrograms; p++) {
      const int64_t sent = 1000 + p * 7 + at % 13, received = 100'000 + p * 311 + (at / kHour) % 997;
      add_usage(db_, fmt::format("p{}.exe", p), sent, received, at);
      measured_rows.emplace_back(at, sent + received);
    }
  ASSERT_TRUE(db_.exec("COMMIT"));
  uint64_t all = 0;
  for (const auto& [at, bytes] : measured_rows) all += bytes;
  // The range is half open: a row at from counts, a row at to does not.
  const auto measured = [&](int64_t from, int64_t to = INT64_MAX) {
    uint64_t sum = 0;
    for (const auto& [at, bytes] : measured_rows)
      if (at >= from && at < to) sum += bytes;
    return sum;
  };

  const int64_t now = kNow + 1234;
  const UsageClockPoints at{now, now - 3 * kHour - 77, now - 31 * 86400 + 555};
  const CycleCount cycle{at.cycle_start, 0};
  struct Period {
    const char* name;
    int64_t start;
    // A pointer to member lets one loop check each figure against its own period.
    uint64_t UsageTotals::*figure;
  };
  const Period periods[] = {{"today", at.today_start, &UsageTotals::today_bytes},
                            {"weekly", now - kWeekSeconds, &UsageTotals::weekly_bytes},
                            {"30 days", now - kThirtyDaysSeconds, &UsageTotals::monthly_30d_bytes},
                            {"yearly", now - kYearSeconds, &UsageTotals::yearly_bytes},
                            {"cycle", at.cycle_start, &UsageTotals::cycle_bytes}};
  const std::pair<const char*, uint64_t UsageTotals::*> listings[] = {{"all", &UsageTotals::lifetime_bytes},
                                                                      {"yearly", &UsageTotals::yearly_bytes},
                                                                      {"30d", &UsageTotals::monthly_30d_bytes},
                                                                      {"cycle", &UsageTotals::cycle_bytes}};

  std::mutex mu;
  std::vector<std::string> problems;
  const auto problem = [&](std::string what) {
    std::lock_guard lock(mu);
    if (problems.size() < 10) problems.push_back(std::move(what));
  };
  const auto check = [&](const Result<UsageTotals>& t, size_t listing) {
    if (!t) return problem("failed: " + t.error());
    if (t->lifetime_bytes != all) problem(fmt::format("all time {} of {}", t->lifetime_bytes, all));
    for (const auto& p : periods) {
      // The rows lie 400 s into their hours. Today's start is 1557 s into its hour, so low leaves
      // out that hour's ten rows and high adds them; an answer may lie anywhere between.
      const uint64_t low = measured(p.start), high = low + measured(p.start / kHour * kHour, p.start);
      if ((*t).*p.figure < low || (*t).*p.figure > high)
        problem(fmt::format("{} {} outside [{}, {}]", p.name, (*t).*p.figure, low, high));
    }
    uint64_t listed = 0;
    for (const auto& p : t->top_processes) listed += p.total_bytes;
    if (listed != (*t).*listings[listing].second)
      problem(fmt::format("{} lists {} of {}", listings[listing].first, listed, (*t).*listings[listing].second));
  };

  NoSystemUsage system;
  SharedUsageRollup rollup;
  std::atomic<int64_t> state{0};  // retention steps done
  std::atomic<bool> finished{false};
  std::array<std::atomic<int64_t>, 2> read{};  // the state each caller's last answer began in
  // Plain integers suffice: each caller writes only its own element, and the sum is read after the
  // join.
  std::array<int64_t, 2> answers{};
  std::vector<std::thread> callers;
  for (size_t i = 0; i < 2; i++)
    callers.emplace_back([&, i] {
      for (size_t n = i; !finished.load(); n++) {
        // Loaded before the call, so the answer is of this state or a later one. Loading it
        // afterwards could credit an answer with a deletion it never saw.
        const int64_t began = state.load();
        const size_t listing = n % std::size(listings);
        check(usage_totals_through(rollup, system, at, cycle, listings[listing].first), listing);
        read[i].store(began);
        answers[i]++;
      }
    });
  const auto both_read = [&](int64_t s) {
    return test::eventually([&] { return read[0].load() >= s && read[1].load() >= s; }, std::chrono::minutes(2));
  };

  auto trim = Db::open(db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(trim);
  ASSERT_TRUE(trim->busy_timeout(kDesktopDbBusyMs));
  // The cut-off leaves 72 hourly stamps of ten rows behind it, 720 rows. Batches of seven need 103
  // steps, hence the bounds of 700 and 100 below, and since seven does not divide ten they stop
  // between rows of one stamp. The 30-day and cycle periods start before the cut-off, so their
  // figures must include deleted rows.
  RetentionRun run(kNow - 29 * 86400 - 1800);
  for (bool more = true; more;) {
    auto step = run.step(*trim, 7);
    ASSERT_TRUE(step) << step.error();
    more = *step;
    const int64_t s = state.fetch_add(1) + 1;
    // Leaves the loop when a caller does not catch up in time, so that finished is still set and
    // the threads are joined.
    if (!both_read(s)) break;
  }
  const bool all_states_read = both_read(state.load());
  finished.store(true);
  for (auto& t : callers) t.join();

  EXPECT_TRUE(all_states_read);
  EXPECT_GT(run.deleted(), 700);
  EXPECT_GT(state.load(), 100);
  // The state does not advance until each caller has finished an answer begun in it, which makes
  // at least two answers a state.
  EXPECT_GE(answers[0] + answers[1], 2 * state.load());
  EXPECT_TRUE(problems.empty()) << fmt::format("{}", fmt::join(problems, "\n"));
}

TEST_F(SharedRollupTest, AFailedRefreshKeepsTheLastGoodSums) {
  add_rows(100, kNow - 3600, kNow);
  SharedUsageRollup r;
  ASSERT_TRUE(refresh(r));
  const uint64_t before = r.lifetime(db_).value();
  // Renaming the table makes the refresh fail while the database file and its connection stay
  // usable.
  ASSERT_TRUE(db_.exec("ALTER TABLE usage_events RENAME TO gone"));
  EXPECT_FALSE(refresh(r));
  EXPECT_TRUE(r.ready());
  // usage_events no longer exists under its name, so this figure can only come from the sums
  // already held.
  EXPECT_EQ(r.lifetime(db_).value(), before);
}

}  // namespace
}  // namespace brolt
