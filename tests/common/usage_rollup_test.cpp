// The roll-up against the sums over the table, written as the statements
// that it stands in for, through inserts, retention, an emptied table and a
// table replaced by another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>

#include "common/billing_cycle.h"
#include "common/loop_usage_sums.h"
#include "common/usage_counting.h"
#include "common/usage_retention.h"
#include "common/usage_rollup.h"
#include "service/usage_db.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr int64_t kNow = 1'750'000'000;

class UsageRollupTest : public test::UsageDbTest {
 protected:
  void add_random_rows(Db& db, int count, int64_t from, int64_t to) {
    ASSERT_TRUE(db.exec("BEGIN"));
    std::uniform_int_distribution<int64_t> at(from, to), bytes(0, 5'000'000);
    std::uniform_int_distribution<int> proc(0, 39);
    for (int i = 0; i < count; i++)
      add_usage(db, fmt::format("p{}.exe", proc(rng_)), bytes(rng_), bytes(rng_), at(rng_));
    ASSERT_TRUE(db.exec("COMMIT"));
  }

  static std::pair<int64_t, int64_t> plain_since(Db& db, int64_t start) {
    auto st = db.prepare(
        "SELECT COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
        "WHERE recorded_at >= ?1;");
    st->bind(1, start);
    EXPECT_TRUE(*st->step());
    return {st->col_int64(0), st->col_int64(1)};
  }
  static std::map<std::string, std::pair<int64_t, int64_t>> plain_processes(Db& db, int64_t start) {
    auto st = db.prepare(
        "SELECT process_name, COALESCE(SUM(bytes_sent), 0) AS sent, COALESCE(SUM(bytes_received), 0) AS recv, "
        "COALESCE(SUM(bytes_sent + bytes_received), 0) AS total FROM usage_events WHERE recorded_at >= ?1 "
        "GROUP BY process_name ORDER BY total DESC;");
    st->bind(1, start);
    std::map<std::string, std::pair<int64_t, int64_t>> out;
    while (*st->step()) out[st->col_text(0)] = {st->col_int64(1), st->col_int64(2)};
    return out;
  }
  static std::map<int64_t, int64_t> plain_days(Db& db, int64_t start) {
    auto st = db.prepare(
        "SELECT CAST(strftime('%s', strftime('%Y-%m-%d', datetime(recorded_at, 'unixepoch'))) AS INTEGER) / 86400 "
        "AS usage_date, SUM(bytes_sent + bytes_received) AS total_bytes FROM usage_events WHERE recorded_at >= ?1 "
        "GROUP BY usage_date ORDER BY usage_date ASC;");
    st->bind(1, start);
    std::map<int64_t, int64_t> out;
    while (*st->step()) out[st->col_int64(0)] = st->col_int64(1);
    return out;
  }

  // Every answer of the roll-up equals the plain statement's, for starts on
  // and off minute and hour edges.
  void expect_same(Db& db, UsageRollup& rollup) {
    ASSERT_TRUE(rollup.refresh(db));
    EXPECT_EQ(rollup.lifetime(), *db.query_int64("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM "
                                                 "usage_events;"));
    EXPECT_EQ(rollup.row_count(), *db.query_int64("SELECT COUNT(*) FROM usage_events;"));
    std::vector<int64_t> starts = {0,
                                   kNow,
                                   kNow - 3600,
                                   kNow - 86400 * 7,
                                   kNow - 86400 * 14 + 61,
                                   kNow - 1,
                                   kNow + 10'000,
                                   kNow - 5 * 86400 + 1799};
    std::uniform_int_distribution<int64_t> any(kNow - 20 * 86400, kNow);
    for (int i = 0; i < 20; i++) starts.push_back(any(rng_));
    for (int64_t start : starts) {
      auto sums = rollup.since(db, start);
      ASSERT_TRUE(sums);
      EXPECT_EQ(std::pair(sums->sent, sums->received), plain_since(db, start)) << start;

      UsageRollup::Remainder rest;
      auto procs = rollup.processes_since(start, &rest);
      auto part = UsageRollup::read_processes(db, rest);
      ASSERT_TRUE(part);
      for (const auto& [name, s] : *part) {
        procs[name].sent += s.sent;
        procs[name].received += s.received;
      }
      std::map<std::string, std::pair<int64_t, int64_t>> got;
      for (const auto& [name, s] : procs) got[name] = {s.sent, s.received};
      EXPECT_EQ(got, plain_processes(db, start)) << start;

      auto days = rollup.days_since(start, &rest);
      auto counted = UsageRollup::read_count_and_bytes(db, rest);
      ASSERT_TRUE(counted);
      if (counted->first > 0) days[(start - ((start % 86400) + 86400) % 86400) / 86400] += counted->second;
      EXPECT_EQ(days, plain_days(db, start)) << start;
    }
  }

  std::mt19937_64 rng_{42};
};

TEST_F(UsageRollupTest, FollowsInsertsRetentionAndAnEmptiedTable) {
  Db db = make_db();
  UsageRollup rollup;
  expect_same(db, rollup);  // empty table

  add_random_rows(db, 3000, kNow - 20 * 86400, kNow);
  expect_same(db, rollup);

  add_random_rows(db, 200, kNow - 60, kNow + 30);  // the next flushes
  expect_same(db, rollup);

  ASSERT_TRUE(prune_before(db, kNow - 14 * 86400 + 1234));  // retention mid-hour
  add_random_rows(db, 50, kNow, kNow + 60);
  expect_same(db, rollup);

  ASSERT_TRUE(db.exec("DELETE FROM usage_events"));
  expect_same(db, rollup);
  add_random_rows(db, 100, kNow - 3600, kNow);
  expect_same(db, rollup);
}

TEST_F(UsageRollupTest, AnotherTableStartsOver) {
  Db db = make_db();
  add_random_rows(db, 500, kNow - 86400, kNow);
  UsageRollup rollup;
  expect_same(db, rollup);

  // Recreated with fewer rows than were read.
  ASSERT_TRUE(db.exec("DROP TABLE usage_events"));
  db = make_db();
  add_random_rows(db, 20, kNow - 600, kNow);
  expect_same(db, rollup);

  // Recreated and refilled past the last row read: that row differs now.
  ASSERT_TRUE(db.exec("DROP TABLE usage_events"));
  db = make_db();
  add_random_rows(db, 40, kNow - 7200, kNow);
  expect_same(db, rollup);
}

TEST_F(UsageRollupTest, OnlyTotalsAnswerTheSameSums) {
  Db db = make_db();
  add_random_rows(db, 2000, kNow - 15 * 86400, kNow);
  UsageRollup totals(UsageRollup::Detail::Totals);
  ASSERT_TRUE(totals.refresh(db));
  ASSERT_TRUE(prune_before(db, kNow - 14 * 86400 + 77));
  add_random_rows(db, 30, kNow, kNow + 60);
  ASSERT_TRUE(totals.refresh(db));
  for (int64_t start : {int64_t{0}, kNow - 10 * 86400 + 13, kNow - 14 * 86400}) {
    auto s = totals.since(db, start);
    ASSERT_TRUE(s);
    EXPECT_EQ(std::pair(s->sent, s->received), plain_since(db, start)) << start;
  }
  UsageRollup::Remainder rest;
  EXPECT_TRUE(totals.processes_since(0, &rest).empty());
}

// Changes read for one mark do not land on a roll-up that moved on.
TEST_F(UsageRollupTest, ChangesApplyOnlyToTheMarkTheyWereReadFrom) {
  Db db = make_db();
  add_random_rows(db, 10, kNow - 600, kNow);
  UsageRollup rollup;
  auto stale = UsageRollup::read_changes(db, rollup.mark(), UsageRollup::Detail::PerProcess);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(rollup.refresh(db));
  add_random_rows(db, 5, kNow - 60, kNow);
  EXPECT_FALSE(rollup.apply(std::move(*stale)));
  expect_same(db, rollup);
}

// Built a few rows at a time while flushes and the retention's batches come
// in between the steps: the same roll-up once it has caught up.
TEST_F(UsageRollupTest, StepsOfAFewRowsBuildTheSameRollup) {
  Db db = make_db();
  add_random_rows(db, 3000, kNow - 16 * 86400, kNow);
  UsageRollup rollup;
  RetentionRun retention(kNow - 14 * 86400 + 1234);
  int steps = 0;
  for (;;) {
    auto whole = rollup.refresh_step(db, 97);
    ASSERT_TRUE(whole) << whole.error();
    if (*whole) break;
    if (++steps % 5 == 0) add_random_rows(db, 20, kNow, kNow + 60);
    if (steps > 10) { ASSERT_TRUE(retention.step(db, 50)); }
  }
  EXPECT_GT(steps, 20);
  expect_same(db, rollup);
}

// Every flush's rows share its time, and retention deletes them in batches
// that stop inside one: the rows a batch took of the oldest time are taken
// out too, though that time is still the oldest.
TEST_F(UsageRollupTest, ABatchThatStopsInsideOneFlushIsTakenOut) {
  Db db = make_db();
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int64_t at = kNow - 14 * 86400 - 3 * 3600; at <= kNow - 13 * 86400; at += 900)
    for (int p = 0; p < 13; p++) add_usage(db, fmt::format("p{}.exe", p), 1000 + p, at % 7919, at);
  ASSERT_TRUE(db.exec("COMMIT"));
  UsageRollup rollup;
  expect_same(db, rollup);
  RetentionRun retention(kNow - 14 * 86400 + 450);
  for (int step = 0; step < 10; step++) {
    ASSERT_TRUE(retention.step(db, 7));
    SCOPED_TRACE(step);
    expect_same(db, rollup);
  }
}

// What another program can write that a read by id does not see is no
// damage: rows at ids of 0 and below, alone in the table, and a row put back
// at an id below where a build in steps had got (a count then differs from
// the index's, and the walk of the table's ids finds the file whole).
TEST_F(UsageRollupTest, RowsAReadByIdCannotSeeAreNoDamage) {
  Db db = make_db();
  ASSERT_TRUE(
      db.exec("INSERT INTO usage_events (id, process_name, bytes_sent, bytes_received, recorded_at) "
              "VALUES (-5, 'planted.exe', 1, 1, 1), (0, 'planted.exe', 1, 1, 2)"));
  LoopUsageSums below;
  while (true) {
    auto more = below.build_step(db, 10);
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
  }
  EXPECT_TRUE(below.built());

  ASSERT_TRUE(db.exec("DELETE FROM usage_events"));
  add_random_rows(db, 300, kNow - 86400, kNow);
  ASSERT_TRUE(db.exec("DELETE FROM usage_events WHERE id = 7"));
  LoopUsageSums sums;
  ASSERT_TRUE(sums.build_step(db, 100));
  ASSERT_TRUE(
      db.exec("INSERT INTO usage_events (id, process_name, bytes_sent, bytes_received, recorded_at) "
              "VALUES (7, 'back.exe', 1, 1, " +
              std::to_string(kNow) + ")"));
  while (true) {
    auto more = sums.build_step(db, 100);
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
  }
  EXPECT_TRUE(sums.built());
  EXPECT_FALSE(db.damaged()) << db.damage_message();
}

// Retention's batches move the file's mark: a roll-up takes their rows off
// by reading again only the hour of the oldest row it still holds, never
// every row; a run that deleted nothing leaves the mark. Rows written with
// times before the oldest (a clock set back) and deleted by a later run come
// off too.
TEST_F(UsageRollupTest, RetentionsMarkTakesItsRowsOffByOneHour) {
  Db db = make_db();
  add_random_rows(db, 3000, kNow - 20 * 86400, kNow);
  UsageRollup rollup;
  ASSERT_TRUE(rollup.refresh(db));
  const UsageRowsMark before = read_usage_rows_mark(db).value();

  const int64_t cutoff = kNow - 14 * 86400 + 1234;
  ASSERT_GT(prune_before(db, cutoff).value(), 0);
  const UsageRowsMark after = read_usage_rows_mark(db).value();
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_NE(after.pruned, before.pruned);
  auto changes = UsageRollup::read_changes(db, rollup.mark(), UsageRollup::Detail::PerProcess);
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_FALSE(changes->reset);
  ASSERT_TRUE(changes->kept_from_hour);
  const int64_t oldest_hour = count(db, "SELECT MIN(recorded_at) FROM usage_events") / 3600;
  EXPECT_EQ(*changes->kept_from_hour, oldest_hour);
  EXPECT_EQ(changes->rows_read, count(db, fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at < {}",
                                                      (oldest_hour + 1) * 3600)));
  ASSERT_TRUE(rollup.apply(std::move(*changes)));
  expect_same(db, rollup);

  ASSERT_EQ(prune_before(db, cutoff).value(), 0);
  EXPECT_EQ(read_usage_rows_mark(db).value(), after);

  add_random_rows(db, 100, kNow - 17 * 86400, kNow - 16 * 86400);
  expect_same(db, rollup);
  ASSERT_GT(prune_before(db, kNow - 16 * 86400 - 7000).value(), 0);
  expect_same(db, rollup);
  ASSERT_GT(prune_before(db, kNow - 13 * 86400).value(), 0);
  expect_same(db, rollup);
}

class LoopUsageSumsTest : public UsageRollupTest {
 protected:
  void expect_plain(LoopUsageSums& sums, Db& db, int64_t start, LoopUsageSums::Source source, int line) {
    SCOPED_TRACE(line);
    auto got = sums.since(db, start);
    ASSERT_TRUE(got) << got.error();
    auto [sent, received] = plain_since(db, start);
    EXPECT_EQ(*got, static_cast<uint64_t>(sent + received)) << start;
    EXPECT_EQ(sums.last_source(), source) << start;
  }
};

// Before the roll-up is whole every answer is the plain statement's, or that
// answer plus the rows written since; afterwards the roll-up's. All equal
// the plain statement, through flushes, retention and a table emptied.
TEST_F(LoopUsageSumsTest, EveryAnswerIsThePlainStatements) {
  using Source = LoopUsageSums::Source;
  Db db = make_db();
  LoopUsageSums sums;
  const int64_t cycle = kNow - 10 * 86400 + 77;
  expect_plain(sums, db, cycle, Source::Plain, __LINE__);  // empty table
  add_random_rows(db, 2000, kNow - 16 * 86400, kNow);
  expect_plain(sums, db, cycle, Source::Newer, __LINE__);
  add_random_rows(db, 100, kNow, kNow + 60);
  expect_plain(sums, db, cycle, Source::Newer, __LINE__);
  expect_plain(sums, db, cycle - 3600, Source::Plain, __LINE__);  // another start

  // The retention cannot reach into the cycle: the answer stands.
  ASSERT_TRUE(prune_before(db, kNow - 14 * 86400 - 500));
  expect_plain(sums, db, cycle - 3600, Source::Newer, __LINE__);
  // Rows of the period pruned (a start past the cut-off): asked again.
  const int64_t old_start = kNow - 15 * 86400;
  expect_plain(sums, db, old_start, Source::Plain, __LINE__);
  ASSERT_TRUE(prune_before(db, kNow - 13 * 86400));
  expect_plain(sums, db, old_start, Source::Plain, __LINE__);

  // The build, a step at a time, with answers and flushes between steps.
  int steps = 0;
  for (;;) {
    auto more = sums.build_step(db, 150);
    ASSERT_TRUE(more) << more.error();
    if (!*more) break;
    steps++;
    expect_plain(sums, db, cycle, steps == 1 ? Source::Plain : Source::Newer, __LINE__);
    add_random_rows(db, 10, kNow + 60, kNow + 120);
  }
  EXPECT_GT(steps, 10);
  EXPECT_TRUE(sums.built());
  for (int64_t start : {cycle, int64_t{0}, kNow - 1, kNow + 90})
    expect_plain(sums, db, start, Source::Rollup, __LINE__);
  add_random_rows(db, 30, kNow + 120, kNow + 180);
  ASSERT_TRUE(prune_before(db, kNow - 14 * 86400 + 4000));
  expect_plain(sums, db, cycle, Source::Rollup, __LINE__);

  // Emptied behind the loop's back and filled again.
  ASSERT_TRUE(db.exec("DELETE FROM usage_events"));
  add_random_rows(db, 40, kNow - 600, kNow);
  expect_plain(sums, db, cycle, Source::Rollup, __LINE__);
}

// A period starts at a flush's time and retention's batches stop inside
// that flush: the earlier answer no longer holds, before the roll-up is
// whole and after. What was used from the start on (the rows left and what
// retention deleted of them) stays what was measured.
TEST_F(LoopUsageSumsTest, RowsDeletedInsideThePeriodsFirstFlushCountOnce) {
  using Source = LoopUsageSums::Source;
  Db db = make_db();
  ASSERT_TRUE(db.exec("BEGIN"));
  const int64_t first = kNow / 3600 * 3600 - 3 * 86400;
  for (int64_t at = first; at <= kNow; at += 900)
    for (int p = 0; p < 13; p++) add_usage(db, fmt::format("p{}.exe", p), 1000 + p, at % 7919, at);
  ASSERT_TRUE(db.exec("COMMIT"));
  LoopUsageSums sums;
  for (const int64_t start : {first + 86400, first + 2 * 86400}) {
    SCOPED_TRACE(start);
    auto [sent, received] = plain_since(db, start);
    const uint64_t measured = static_cast<uint64_t>(sent + received);
    expect_plain(sums, db, start, sums.built() ? Source::Rollup : Source::Plain, __LINE__);
    const std::string inside_sql = fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at >= {}", start);
    int64_t inside = count(db, inside_sql);
    RetentionRun retention(start + 1);  // the flush at the start too
    for (bool more = true; more;) {
      auto step = retention.step(db, 7);
      ASSERT_TRUE(step) << step.error();
      more = *step;
      auto kept = sums.since(db, start);
      ASSERT_TRUE(kept) << kept.error();
      auto [s, r] = plain_since(db, start);
      EXPECT_EQ(*kept, static_cast<uint64_t>(s + r));
      // Rows of the period went: asked again, unless the roll-up answers.
      const int64_t left = count(db, inside_sql);
      if (sums.built()) {
        EXPECT_EQ(sums.last_source(), Source::Rollup);
      } else if (left < inside) {
        EXPECT_EQ(sums.last_source(), Source::Plain);
      }
      inside = left;
      auto used = used_since(db, start, &sums);
      ASSERT_TRUE(used) << used.error();
      EXPECT_EQ(*used, measured);
    }
    while (*sums.build_step(db, 1000)) {}
  }
}

// The table rewritten under a whole roll-up with more rows than one refresh
// may read: back to the plain statement while it builds again.
TEST_F(LoopUsageSumsTest, ATableRewrittenPastTheRefreshLimitIsBuiltAgain) {
  Db db = make_db();
  add_random_rows(db, 20, kNow - 600, kNow);
  LoopUsageSums sums(100);
  while (*sums.build_step(db, 1000)) {}
  ASSERT_TRUE(sums.built());
  ASSERT_TRUE(
      db.exec(fmt::format("DELETE FROM usage_events; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                          "FROM n WHERE i < {}) INSERT INTO usage_events (process_name, bytes_sent, "
                          "bytes_received, recorded_at) SELECT 'x', i, 1, {} + i % 600 FROM n;",
                          150, kNow - 600)));
  expect_plain(sums, db, kNow - 300, LoopUsageSums::Source::Plain, __LINE__);
  EXPECT_FALSE(sums.built());
}

}  // namespace
}  // namespace brolt
