// The mark and the uncarried sums as the carrying lays them down and takes
// them away, and as a member of the data group may have written them.
#include <gtest/gtest.h>

#include <map>

#include "common/usage_counting.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

class UsageCountingTest : public test::UsageDbTest {};

TEST_F(UsageCountingTest, TheSumsAndTheMarkComeAndGoWithTheCarrying) {
  Db db = make_db();
  auto none = read_usage_rows_mark(db);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, UsageRowsMark{});

  UncarriedSums sums;
  sums.add("a", 10, 20, 3599);  // minute 59, hour 0
  sums.add("a", 1, 2, 3540);    // the same minute
  sums.add("b", 5, 5, 3600);    // minute 60, hour 1
  sums.add("a", -7, 0, -1);     // before 1970: minute -1, hour -1
  ASSERT_TRUE(begin_carried_rows(db, 500, sums));
  auto mark = read_usage_rows_mark(db);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(mark->carried_below, 500);
  EXPECT_NE(mark->epoch, 0);
  EXPECT_EQ(count(db, "SELECT bytes_sent * 1000 + bytes_received FROM uncarried_usage_minutes WHERE minute = 59"),
            11022);
  EXPECT_EQ(count(db, "SELECT last_at FROM uncarried_usage_minutes WHERE minute = 59"), 3599);
  EXPECT_EQ(count(db, "SELECT minute FROM uncarried_usage_minutes ORDER BY minute LIMIT 1"), -1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM uncarried_usage_hours"), 3);
  EXPECT_EQ(count(db, "SELECT bytes_sent FROM uncarried_usage_hours WHERE hour = 0 AND process_name = 'a'"), 11);

  ASSERT_TRUE(end_carried_rows(db));
  auto after = read_usage_rows_mark(db);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(after->carried_below);
  EXPECT_NE(after->epoch, mark->epoch);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE substr(name, 1, 10) = 'uncarried_'"), 0);

  // Retention's mark moves alone, and the carrying's leaves it be.
  ASSERT_TRUE(note_usage_rows_pruned(db));
  auto pruned = read_usage_rows_mark(db);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->epoch, after->epoch);
  EXPECT_NE(pruned->pruned, 0);
  ASSERT_TRUE(note_usage_rows_pruned(db));
  const int64_t again = read_usage_rows_mark(db)->pruned;
  EXPECT_NE(again, pruned->pruned);
  ASSERT_TRUE(begin_carried_rows(db, 9, UncarriedSums{}));
  EXPECT_EQ(read_usage_rows_mark(db)->pruned, again);
}

// A file that never had the mark: retention's note lays it down and leaves
// the carrying's epoch 0, so a roll-up of the file does not start over.
TEST_F(UsageCountingTest, RetentionsNoteOnAFileWithoutTheMarkKeepsItsEpoch) {
  Db db = make_db();
  ASSERT_TRUE(note_usage_rows_pruned(db));
  auto mark = read_usage_rows_mark(db);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(mark->epoch, 0);
  EXPECT_FALSE(mark->carried_below);
  EXPECT_NE(mark->pruned, 0);
}

TEST_F(UsageCountingTest, AMarkThatIsNoIntegerCountsAsNone) {
  Db db = make_db();
  ASSERT_TRUE(db.exec(kUsageRowsMarkSql));
  ASSERT_TRUE(db.exec("INSERT INTO usage_rows_mark (id, epoch, carried_below) VALUES (1, 'x', 2.5)"));
  auto mark = read_usage_rows_mark(db);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(*mark, UsageRowsMark{});
}

// The sums from a start on, by their buckets (a bucket counts whole while its
// last_at >= start), per program, per UTC day and all of it; as a member of
// the data group may have written them: bytes that are no integer or below 0
// count 0, a time that is no integer is no period's, a name that is no text
// no program's, and sums stop at the largest value.
TEST_F(UsageCountingTest, TheSumsAreReadByTheirBucketsAsAMemberMayHaveWrittenThem) {
  Db db = make_db();
  EXPECT_EQ(uncarried_since(db, 0).value(), CountedBytes{});
  EXPECT_TRUE(uncarried_programs_since(db, std::nullopt).value().empty());
  EXPECT_TRUE(uncarried_days_since(db, 0).value().empty());

  UncarriedSums sums;
  sums.add("a", 40, 4, -100);   // minute -2, hour -1, day -1
  sums.add("a", 10, 1, 86370);  // minute 1439, hour 23, day 0
  sums.add("b", 20, 2, 86405);  // minute 1440, hour 24, day 1
  ASSERT_TRUE(begin_carried_rows(db, 1, sums));
  ASSERT_TRUE(
      db.exec("INSERT INTO uncarried_usage_minutes VALUES (3000, 'x', -7, 180010), (3001, 5, 5, 'late'), "
              "(3002, 5, 5, 180125.5);"
              "INSERT INTO uncarried_usage_hours VALUES (50, X'61', 100, 100, 180000), (51, 'c', 1.5, 3, 183600), "
              "(52, 'c', 2, 2, 'x');"));

  using Programs = std::map<std::string, CountedBytes>;
  struct Case {
    std::optional<int64_t> start;
    CountedBytes total;
    Programs programs;
    std::map<int64_t, uint64_t> days;  // none for all of it
  };
  const Case cases[] = {
      {std::nullopt, {80, 17}, {{"a", {50, 5}}, {"b", {20, 2}}, {"c", {2, 5}}}, {}},
      {-100, {70, 7}, {{"a", {50, 5}}, {"b", {20, 2}}, {"c", {0, 3}}}, {{-1, 44}, {0, 11}, {1, 22}}},
      {-99, {30, 3}, {{"a", {10, 1}}, {"b", {20, 2}}, {"c", {0, 3}}}, {{0, 11}, {1, 22}}},
      {86370, {30, 3}, {{"a", {10, 1}}, {"b", {20, 2}}, {"c", {0, 3}}}, {{0, 11}, {1, 22}}},
      {86371, {20, 2}, {{"b", {20, 2}}, {"c", {0, 3}}}, {{1, 22}}},
      {86406, {}, {{"c", {0, 3}}}, {}},
      {183601, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.value_or(-1'000'000));
    EXPECT_EQ(uncarried_since(db, c.start).value(), c.total);
    EXPECT_EQ(uncarried_programs_since(db, c.start).value(), c.programs);
    if (c.start) { EXPECT_EQ(uncarried_days_since(db, *c.start).value(), c.days); }
  }

  ASSERT_TRUE(
      db.exec("INSERT INTO uncarried_usage_minutes VALUES (4000, 9223372036854775807, 1, 240000), "
              "(4001, 9223372036854775807, 1, 240060), (4002, 9223372036854775807, 9223372036854775807, 240120);"));
  const CountedBytes huge = uncarried_since(db, 0).value();
  EXPECT_EQ(huge.sent, UINT64_MAX);
  EXPECT_EQ(huge.total(), UINT64_MAX);
  EXPECT_EQ(uncarried_days_since(db, 0).value().at(2), UINT64_MAX);
}

// At the end of a carrying, what the carried rows do not cover of the sums,
// per hour and program and each column never below 0, goes into retention's
// sums as a deleted chunk's rows do: added to what they held, by day and by
// hour, last_at the sums'. A member's bytes that are no integer count 0.
// What was carried beyond the sums (an hour or program they lack, or more
// than they hold) is set against what they lack, the same program's first,
// then any, oldest hour first: rows moved to another hour or name count
// once. Without the carried count (a carrying an older version began) the
// sums just go.
TEST_F(UsageCountingTest, WhatTheCarriedRowsDoNotCoverGoesIntoRetentionsSumsAtTheEnd) {
  constexpr int64_t kH = 3600;
  for (const bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "with the carried count" : "without it");
    Db db = make_db();
    ASSERT_TRUE(db.exec(
        "DROP TABLE IF EXISTS pruned_usage; DROP TABLE IF EXISTS pruned_usage_days; DROP TABLE IF EXISTS "
        "pruned_usage_hours; CREATE TABLE pruned_usage (process_name TEXT PRIMARY KEY, bytes_sent INTEGER NOT NULL, "
        "bytes_received INTEGER NOT NULL); INSERT INTO pruned_usage VALUES ('b', 1000, 1000);"));
    UncarriedSums sums;
    sums.add("a", 100, 50, 10);     // hour 0: 60 and 70 carried, 40 and none short
    sums.add("a", 30, 30, kH + 5);  // hour 1: nothing carried
    sums.add("b", 10, 10, 20);      // hour 0: all of it carried
    sums.add("b", 5, 0, 25 * kH);   // hour 25, day 1
    sums.add("b", 2, 0, 25 * kH + 9);
    CarriedSums already;  // in the file before the carrying took its sums
    already.add("a", 60, 0, 11);
    ASSERT_TRUE(begin_carried_rows(db, 100, sums, already));
    ASSERT_TRUE(db.exec("INSERT INTO uncarried_usage_hours VALUES (2, 'c', 'x', 7, 7300)"));
    CarriedSums batch;
    batch.add("a", 0, 70, 12);
    batch.add("b", 10, 10, 21);
    batch.add("d", 9, 9, 3 * kH);
    ASSERT_TRUE(add_carried_rows(db, batch));
    if (!counted) { ASSERT_TRUE(db.exec("DROP TABLE carried_usage_hours")); }

    ASSERT_TRUE(db.exec("BEGIN"));
    ASSERT_TRUE(end_carried_rows(db));
    ASSERT_TRUE(db.exec("COMMIT"));
    EXPECT_EQ(count(db,
                    "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('uncarried_usage_minutes', "
                    "'uncarried_usage_hours', 'carried_usage_hours')"),
              0);
    const auto rows = [&](const std::string& sql) {
      std::vector<std::string> out;
      auto st = db.prepare(sql);
      EXPECT_TRUE(st) << st.error();
      while (st && st->step().value_or(false)) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(st->raw()); ++i) line += (i ? " " : "") + st->col_text(i);
        out.push_back(line);
      }
      return out;
    };
    using Lines = std::vector<std::string>;
    if (!counted) {
      EXPECT_EQ(rows("SELECT * FROM pruned_usage"), Lines{"b 1000 1000"});
      EXPECT_EQ(
          count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('pruned_usage_days', 'pruned_usage_hours')"), 0);
      continue;
    }
    // Sent: d's 9 beyond the sums off a's oldest hour. Received: a's 20
    // beyond hour 0 off its hour 1, then d's 9 too.
    EXPECT_EQ(rows("SELECT * FROM pruned_usage ORDER BY process_name"), (Lines{"a 61 1", "b 1007 1000", "c 0 7"}));
    EXPECT_EQ(rows("SELECT * FROM pruned_usage_days ORDER BY day, process_name"),
              (Lines{"0 a 61 1 3605", "0 c 0 7 7300", "1 b 7 0 90009"}));
    EXPECT_EQ(rows("SELECT * FROM pruned_usage_hours ORDER BY hour, process_name"),
              (Lines{"0 a 31 0 10", "1 a 30 1 3605", "2 c 0 7 7300", "25 b 7 0 90009"}));
  }
}

// A member moves rows of the file set aside to another day and renames
// others before they are carried, and deletes some: only the deleted bytes
// go into retention's sums.
TEST_F(UsageCountingTest, RowsMovedToAnotherHourOrNameBeforeTheyAreCarriedCountOnce) {
  constexpr int64_t kH = 3600;
  Db db = make_db();
  UncarriedSums sums;
  sums.add("a", 100, 100, 10);
  sums.add("b", 50, 50, kH);
  sums.add("c", 5, 5, 2 * kH);
  ASSERT_TRUE(begin_carried_rows(db, 100, sums));
  CarriedSums carried;
  carried.add("a", 100, 100, 10 - 3 * 24 * kH);  // three days back
  carried.add("renamed", 50, 50, kH);
  ASSERT_TRUE(add_carried_rows(db, carried));  // c's row deleted
  ASSERT_TRUE(db.exec("BEGIN"));
  ASSERT_TRUE(end_carried_rows(db));
  ASSERT_TRUE(db.exec("COMMIT"));
  EXPECT_EQ(count(db, "SELECT SUM(bytes_sent) + SUM(bytes_received) FROM pruned_usage"), 10);
  EXPECT_EQ(count(db, "SELECT SUM(bytes_sent) + SUM(bytes_received) FROM pruned_usage_hours WHERE hour = 2"), 10);
}

}  // namespace
}  // namespace brolt
