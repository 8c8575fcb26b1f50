#include <gtest/gtest.h>

#include <thread>

#include "common/service_log.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

class UsageDbTest : public ::testing::Test {
 protected:
  void SetUp() override { set_service_log_echo(false); }
  void TearDown() override { set_service_log_echo(true); }
  test::DataDirFixture env_;
};

TEST_F(UsageDbTest, FreshFolderGetsWalDatabaseAndLogLine) {
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(usage_db_fixed_path()));
  EXPECT_NE(test::read_text(service_log_path()).find("SQLite database initialized. journal_mode=wal\n"),
            std::string::npos);
  for (const char* table : {"usage_events", "system_info", "ping_samples", "throughput_samples", "speed_test_results",
                            "data_savings_ledger"}) {
    auto st = db->prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
    st->bind_all(table);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_int64(0), 1) << table;
  }
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM sqlite_master WHERE name='idx_usage_events_rec_proc'"), 1);
}

TEST_F(UsageDbTest, ExistingTablesWithExtraColumnsOpenUnchanged) {
  {
    fs::create_directories(data_dir());
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE ping_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, ping_ms INTEGER NOT NULL, "
                 "jitter_ms INTEGER NOT NULL, recorded_at INTEGER NOT NULL, is_vpn INTEGER NOT NULL DEFAULT 0);"
                 "INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at, is_vpn) VALUES (10, 2, 5, 1);"));
  }
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->has_column("ping_samples", "is_vpn"));
  EXPECT_EQ(*db->query_int64("SELECT is_vpn FROM ping_samples"), 1);
}

TEST_F(UsageDbTest, OpenFailuresCarryTheirMessages) {
  fs::create_directories(usage_db_fixed_path());  // a directory where the file should be
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to open SQLite db: ")) << db.error();

  fs::remove(usage_db_fixed_path());
  test::TempDir other;
  test::write_text(other / "real.db", "");
  fs::create_symlink(other / "real.db", usage_db_fixed_path());
  db = open_usage_db(usage_db_fixed_path());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to open SQLite db: ")) << db.error();
}

TEST_F(UsageDbTest, OpenWaitsForAnotherWritersLock) {
  ASSERT_TRUE(open_usage_db(usage_db_fixed_path()));
  auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; INSERT INTO system_info VALUES('k','v',1);"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)other->exec("COMMIT");
  });
  auto db = open_usage_db(usage_db_fixed_path());
  release.join();
  EXPECT_TRUE(db) << db.error();
}

TEST_F(UsageDbTest, RetentionDeletesStrictlyOlderRowsOfThreeTables) {
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db);
  const int64_t now = 2'000'000'000;
  const int64_t keep = now - kRetentionSeconds, drop = keep - 1;
  for (int64_t t : {keep, drop}) {
    db->prepare("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('a',1,1,?1)")
        ->bind_all(t)
        .run();
    db->prepare("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1,1,?1)")->bind_all(t).run();
    db->prepare("INSERT INTO throughput_samples (throughput_kbps, recorded_at) VALUES (1.0,?1)")->bind_all(t).run();
    db->prepare(
          "INSERT INTO speed_test_results (download_mbps, ping_ms, jitter_ms, throttle_status, recorded_at) "
          "VALUES (1.0,1,1,'x',?1)")
        ->bind_all(t)
        .run();
  }
  ASSERT_TRUE(prune_before(*db, retention_cutoff(now)));
  for (const char* table : {"usage_events", "ping_samples", "throughput_samples"}) {
    EXPECT_EQ(*db->query_int64(std::string("SELECT count(*) FROM ") + table), 1) << table;
    EXPECT_EQ(*db->query_int64(std::string("SELECT min(recorded_at) FROM ") + table), keep) << table;
  }
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM speed_test_results"), 2);
}

TEST(RetentionCutoff, KeepsTheCurrentBillingCycle) {
  EXPECT_EQ(retention_cutoff(2'000'000'000), 2'000'000'000 - kRetentionSeconds);
  EXPECT_EQ(retention_cutoff(2'000'000'000, 1'990'000'000), 1'990'000'000);  // cycle began 16 days ago
  EXPECT_EQ(retention_cutoff(2'000'000'000, 1'999'000'000), 2'000'000'000 - kRetentionSeconds);
  EXPECT_EQ(retention_cutoff(-5), -kRetentionSeconds);
}

}  // namespace
}  // namespace brolt
