#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "desktop/core/usage/usage_rollup.h"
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
      add_usage(db, "p" + std::to_string(proc(rng_)) + ".exe", bytes(rng_), bytes(rng_), at(rng_));
    ASSERT_TRUE(db.exec("COMMIT"));
  }

  // The roll-up answers exactly what the statements answer, for starts on and
  // off minute and hour edges.
  void expect_same(Db& db, UsageRollup& rollup) {
    ASSERT_TRUE(rollup.refresh(db)) << "refresh";
    SqlUsageSums sql(db);
    RollupUsageSums fast(rollup, db);
    EXPECT_EQ(*fast.lifetime(), *sql.lifetime());
    EXPECT_EQ(rollup.row_count(), *db.query_int64("SELECT COUNT(*) FROM usage_events"));
    std::vector<int64_t> starts = {0,
                                   kNow,
                                   kNow - 3600,
                                   kNow - 86400 * 7,
                                   kNow - 86400 * 14 + 61,
                                   kNow - 1,
                                   kNow - 5 * 86400 + 1799,
                                   kNow + 10'000};
    std::uniform_int_distribution<int64_t> any(kNow - 20 * 86400, kNow);
    for (int i = 0; i < 20; i++) starts.push_back(any(rng_));
    for (int64_t start : starts) {
      auto a = sql.since(start), b = fast.since(start);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->bytes_sent, b->bytes_sent) << start;
      EXPECT_EQ(a->bytes_received, b->bytes_received) << start;
      auto da = query_daily_usage_rollup(db, start), dc = rollup.daily_since(db, start);
      ASSERT_TRUE(da && dc);
      ASSERT_EQ(da->size(), dc->size()) << start;
      for (size_t k = 0; k < da->size(); k++) {
        EXPECT_EQ((*da)[k].date, (*dc)[k].date) << start;
        EXPECT_EQ((*da)[k].bytes_used, (*dc)[k].bytes_used) << start;
      }
      auto la = sql.top_since(start, 25), lb = fast.top_since(start, 25);
      ASSERT_TRUE(la && lb);
      ASSERT_EQ(la->size(), lb->size()) << start;
      for (size_t k = 0; k < la->size(); k++) {
        EXPECT_EQ((*la)[k].total_bytes, (*lb)[k].total_bytes) << start << " row " << k;
        if ((*la)[k].total_bytes != ((k + 1 < la->size()) ? (*la)[k + 1].total_bytes : 0) &&
            (k == 0 || (*la)[k].total_bytes != (*la)[k - 1].total_bytes)) {
          EXPECT_EQ((*la)[k].process_name, (*lb)[k].process_name) << start;
          EXPECT_EQ((*la)[k].bytes_sent, (*lb)[k].bytes_sent) << start;
        }
      }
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

TEST_F(UsageRollupTest, ARecreatedTableStartsOver) {
  Db db = make_db();
  add_random_rows(db, 500, kNow - 86400, kNow);
  UsageRollup rollup;
  expect_same(db, rollup);
  ASSERT_TRUE(db.exec("DROP TABLE usage_events"));
  db = make_db();
  add_random_rows(db, 20, kNow - 600, kNow);
  expect_same(db, rollup);
}

}  // namespace
}  // namespace brolt
