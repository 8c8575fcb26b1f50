#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/paths.h"
#include "desktop/core/usage/usage_db_access.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using test::UsageDbTest;

// The upkeep with the cut-off the test names.
void trim_at(std::optional<int64_t> cutoff) {
  usage_db_maintenance([=](Db&) { return cutoff; });
}

TEST_F(UsageDbTest, MissingDatabaseIsReportedAndNeverCreated) {
  auto db = open_usage_db_readonly();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "Database file not found at " + db_path().string());
  trim_at(1'750'000'000);
  EXPECT_FALSE(fs::exists(db_path()));

  // An empty setting counts as unset: the data folder's database.
  data_.env().set("BROLT_DB_PATH", "");
  db = open_usage_db_readonly();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "Database file not found at " + (data_dir() / "usage.db").string());
}

// A data folder the service has not set up yet, with no usage.db or an empty
// one an earlier desktop left: reads find nothing recorded and write
// nothing; the desktop's first write lays the shared tables down in a file
// made as the service makes it (0664: the users' group keeps its write
// right), which the service then opens as its own.
TEST_F(UsageDbTest, TheDesktopsFirstWriteLaysDownTheSharedTables) {
  fs::create_directories(db_path().parent_path());
  for (const bool left_empty : {false, true}) {
    SCOPED_TRACE(left_empty ? "an empty usage.db" : "no usage.db");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_path().string() + suffix);
    if (left_empty) {
      test::write_text(db_path(), "");
      auto ro = open_usage_db_readonly();
      ASSERT_TRUE(ro) << ro.error();
      EXPECT_EQ(count(*ro, "SELECT COUNT(*) FROM usage_events"), 0);
      EXPECT_EQ(fs::file_size(db_path()), 0u);
    }
    const mode_t umask_before = ::umask(0);
    auto db = open_usage_db_readwrite();
    ::umask(umask_before);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->has_column("speed_test_results", "source"));
    if (!left_empty) { EXPECT_EQ(fs::status(db_path()).permissions(), fs::perms(0664)); }
    *db = Db();
    for (const auto& e : fs::directory_iterator(db_path().parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("usage.db.new-")) << e.path();

    // The service, a process of its own, takes the file as its own.
    test::TempDir out;
    test::ChildProcess verb({BROLT_SERVICE_BIN, "prune-retention"}, {}, out.path());
    ASSERT_EQ(verb.wait(std::chrono::seconds(60)), 0) << verb.err();
    EXPECT_NE(verb.out().find("[RETENTION] Pruned SQLite records older than 14 days successfully."), std::string::npos)
        << verb.out();
    Db service = make_db();
    add_usage(service, "first.exe", 1, 2, 1'750'000'000);
    auto ro = open_usage_db_readonly();
    ASSERT_TRUE(ro) << ro.error();
    EXPECT_EQ(count(*ro, "SELECT SUM(bytes_received) FROM usage_events"), 2);
  }
}

TEST_F(UsageDbTest, ReadOnlyConnectionCannotWrite) {
  { Db w = make_db(); }
  auto db = open_usage_db_readonly();
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_FALSE(db->exec("DELETE FROM usage_events").has_value());
}

// Only the service owns the file: the desktop's connections meet the damage
// and fail, but never move the database aside.
TEST_F(UsageDbTest, ADamagedDatabaseStaysWhereTheServiceFindsIt) {
  const int64_t now = 1'750'000'000;
  {
    Db db = make_db();
    test::add_usage_rows(db, 5000, now - 30 * 86400);
    test::damage_usage_events_root(db, db_path());
  }
  auto ro = open_usage_db_readonly();
  ASSERT_TRUE(ro.has_value()) << ro.error();
  EXPECT_FALSE(ro->query_int64("SELECT SUM(bytes_sent) FROM usage_events").has_value());
  EXPECT_TRUE(ro->damaged());
  trim_at(now - 14 * 86400);
  *ro = Db();
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  for (const auto& e : fs::directory_iterator(db_path().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("usage.db.corrupt-")) << e.path();
}

TEST_F(UsageDbTest, MaintenanceTrimsAtTheCutoff) {
  const int64_t cutoff = 1'750'000'000 - 40 * 86400;
  {
    Db db = make_db();
    add_usage(db, "kept.exe", 1, 1, cutoff);
    add_usage(db, "gone.exe", 1, 1, cutoff - 1);
    ASSERT_TRUE(db.exec("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1, 1, " +
                        std::to_string(cutoff - 1) + "), (2, 2, " + std::to_string(cutoff) + ")"));
    ASSERT_TRUE(db.exec("INSERT INTO throughput_samples (throughput_kbps, recorded_at) VALUES (1.0, " +
                        std::to_string(cutoff - 1) + ")"));
  }
  trim_at(cutoff);
  Db db = make_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'kept.exe'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'gone.exe'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ping_samples"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM throughput_samples"), 0);

  // Without a cut-off (a clock outside the dates kept) nothing goes.
  trim_at(std::nullopt);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events"), 1);
}

TEST_F(UsageDbTest, MaintenanceAddsTheSourceColumnOnceAndTheIndex) {
  {
    Db db = make_db();
    ASSERT_TRUE(db.exec("DROP INDEX idx_usage_events_rec_proc"));
    ASSERT_FALSE(db.has_column("speed_test_results", "source"));
  }
  trim_at(1'750'000'000);
  trim_at(1'750'000'000);
  Db db = make_db();
  EXPECT_TRUE(db.has_column("speed_test_results", "source"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('speed_test_results') WHERE name = 'source'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_usage_events_rec_proc'"), 1);
}

TEST_F(UsageDbTest, MaintenanceGivesUpOnABusyDatabaseAndReturns) {
  const int64_t now = 1'750'000'000;
  Db writer = make_db();
  add_usage(writer, "old.exe", 1, 1, now - 30 * 86400);
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  add_usage(writer, "new.exe", 1, 1, now);
  trim_at(now - 14 * 86400);  // waits its 2 s, then gives up
  ASSERT_TRUE(writer.exec("COMMIT"));
  EXPECT_EQ(count(writer, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'old.exe'"), 1);
}

}  // namespace
}  // namespace brolt
