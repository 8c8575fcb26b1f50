// The mark and the uncarried sums as the carrying lays them down and takes
// them away, and as a member of the data group may have written them.
#include <gtest/gtest.h>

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
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name LIKE 'uncarried_%'"), 0);
}

TEST_F(UsageCountingTest, AMarkThatIsNoIntegerCountsAsNone) {
  Db db = make_db();
  ASSERT_TRUE(db.exec(kUsageRowsMarkSql));
  ASSERT_TRUE(db.exec("INSERT INTO usage_rows_mark (id, epoch, carried_below) VALUES (1, 'x', 2.5)"));
  auto mark = read_usage_rows_mark(db);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(*mark, UsageRowsMark{});
}

}  // namespace
}  // namespace brolt
