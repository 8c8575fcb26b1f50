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

}  // namespace
}  // namespace brolt
