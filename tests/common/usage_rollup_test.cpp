// The roll-up against the sums over the table, written as the statements
// that it stands in for, through inserts, retention, an emptied table and a
// table replaced by another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>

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

}  // namespace
}  // namespace brolt
