/*
 * Checks how the stored histories in usage.db are read back: the latency list, the speed test list
 * and the daily roll-up, with the row limits the two lists apply. Where a test needs rows, it
 * writes them through a connection from make_db, then calls a read function that is given no
 * connection and finds the file itself. The speed list needs the source column, so the tests add
 * it, by kSpeedSourceColumnSql or by the maintenance, before they expect rows. The last test
 * steers the same readers, and the speed report, through the done marks in carried_from.
 */
#include <gtest/gtest.h>

#include <functional>

#include "desktop/core/network/speed_report.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_histories.h"
#include "service/usage_tables.h"
#include "tests/support/damaged_db.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using test::UsageDbTest;

// No request means the default, 40 latency rows or 20 speed rows. A request is otherwise held to 5
// to 200 for latency and 1 to 100 for speed, so 3 gives 5 and 3, and 500 gives 200 and 100.
TEST(HistoryLimits, ClampTable) {
  const std::vector<std::tuple<std::optional<uint32_t>, uint32_t, uint32_t>> cases = {
      {std::nullopt, 40, 20}, {0u, 5, 1}, {3u, 5, 3}, {50u, 50, 50}, {500u, 200, 100}, {1000u, 200, 100}};
  for (const auto& [in, latency, speed] : cases) {
    EXPECT_EQ(latency_row_limit(in), latency);
    EXPECT_EQ(speed_row_limit(in), speed);
  }
}

// The roll-up differs from the two history lists here: for a missing file they answer an empty
// list, while it fails with the path it looked for.
TEST_F(UsageDbTest, TheRollupWithoutADatabaseFails) {
  auto rollup = read_daily_usage_rollup(1'750'000'000, std::nullopt);
  ASSERT_FALSE(rollup.has_value());
  EXPECT_EQ(rollup.error(), "Database file not found at " + db_path().string());
}

// Nothing at usage.db yet, or a file without rows, is a history with nothing
// recorded; a file there that cannot be read answers the failure, never an
// empty list the pages would show as "none recorded". Refused entries (links,
// FIFOs, second names) are in planted_usage_db_test.cpp.
TEST_F(UsageDbTest, HistoriesTellNothingRecordedFromCannotBeRead) {
  // Leaves two rows in each history table, the 2 the cases expect. The connection closes when the
  // lambda returns, so a case damages the file only after this writer has let go of it.
  const auto sound_with_rows = [&] {
    Db db = make_db();
    // The tables from make_db lack this column, and without it the speed list fails to prepare its
    // query, which would hide the outcome the case is after.
    ASSERT_TRUE(db.exec(kSpeedSourceColumnSql));
    ASSERT_TRUE(
        db.exec("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (20, 1, 100), (30, 2, 200)"));
    ASSERT_TRUE(db.exec(
        "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at) "
        "VALUES (50, 10, 20, 2, 'none', 100), (60, 10, 20, 2, 'none', 200)"));
    add_usage(db, "a", 1, 1, 100);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    size_t rows;        // read by each history
    // A null pointer means both reads must succeed with the given row count; otherwise rows is not
    // looked at.
    const char* error;  // else the failure, by its end
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, 0, nullptr},
      {"an empty file, left before the service ever ran", [&] { test::write_text(db_path(), ""); }, 0, nullptr},
      {"the tables without rows",
       [&] {
         Db db = make_db();
         ASSERT_TRUE(db.exec(kSpeedSourceColumnSql));
       },
       0, nullptr},
      {"rows, damage only in another table",
       [&] {
         sound_with_rows();
         // Neither history reads usage_events, so damage there must not cost them their two rows.
         test::damage_table_root(db_path(), "usage_events");
       },
       2, nullptr},
      {"rows in damaged history tables",
       [&] {
         sound_with_rows();
         test::damage_table_root(db_path(), "ping_samples");
         test::damage_table_root(db_path(), "speed_test_results");
       },
       0, "database disk image is malformed"},
      {"not a database", [&] { test::write_text(db_path(), std::string(8192, 'x')); }, 0, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The side files go too: a write-ahead log left by the case before must not be met by the next
    // case's database.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
    c.make();
    // An ASSERT inside the make lambdas returns only from the lambda, so the loop has to stop here
    // itself or it would test a half-made file.
    if (HasFatalFailure()) return;
    // A missing file reads as "none", so a read that created an empty usage.db would show up as a
    // change as well.
    const auto bytes = [&] { return fs::exists(db_path()) ? test::read_text(db_path()) : std::string("none"); };
    const auto before = bytes();
    auto ping = read_latency_history(std::nullopt);
    auto speed = read_speed_test_history(std::nullopt);
    if (c.error) {
      ASSERT_FALSE(ping.has_value());
      ASSERT_FALSE(speed.has_value());
      // Only the end is compared, which is SQLite's own text for the failure; what the reader puts
      // before it is left open.
      EXPECT_TRUE(ping.error().ends_with(c.error)) << ping.error();
      EXPECT_TRUE(speed.error().ends_with(c.error)) << speed.error();
    } else {
      ASSERT_TRUE(ping.has_value()) << ping.error();
      ASSERT_TRUE(speed.has_value()) << speed.error();
      EXPECT_EQ(ping->size(), c.rows);
      EXPECT_EQ(speed->size(), c.rows);
    }
    EXPECT_EQ(bytes(), before);  // reading writes nothing
  }
}

TEST_F(UsageDbTest, LatencyHistoryIsOldestFirstWithoutOrWithTheVpnColumn) {
  Db db = make_db();
  // Times run from 1000 to 1049, and the newest row carries the ping of -7. The default of 40 rows
  // therefore drops 1000 to 1009 and starts at 1010.
  for (int i = 0; i < 50; i++)
    ASSERT_TRUE(db.exec("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (" +
                        std::to_string(i == 49 ? -7 : i) + ", 2, " + std::to_string(1000 + i) + ")"));
  auto rows = read_latency_history(std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 40u);
  EXPECT_EQ(rows->front().recorded_at, 1010);  // the newest 40, oldest first
  EXPECT_EQ(rows->back().recorded_at, 1049);
  EXPECT_EQ(rows->back().ping_ms, 0u);  // a negative ping reads as 0
  EXPECT_FALSE(rows->back().is_vpn);
  EXPECT_EQ(rows->back().formatted_time, "");

  // The first read ran without this column and gave false. Now the newest row gets 1 and the one
  // before it NULL, which must also read as false.
  ASSERT_TRUE(db.exec("ALTER TABLE ping_samples ADD COLUMN is_vpn INTEGER"));
  ASSERT_TRUE(db.exec("UPDATE ping_samples SET is_vpn = 1 WHERE recorded_at = 1049"));
  ASSERT_TRUE(db.exec("UPDATE ping_samples SET is_vpn = NULL WHERE recorded_at = 1048"));
  // A request of 0 is raised to 5 rows, 1045 to 1049, so index 3 is the NULL row at 1048 and the
  // last is the VPN row.
  rows = read_latency_history(0);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_TRUE(rows->back().is_vpn);
  EXPECT_FALSE((*rows)[3].is_vpn);
}

TEST_F(UsageDbTest, SpeedHistoryRoundsAndFillsDefaults) {
  Db db = make_db();
  // The first row has the values that need filling in: a NULL upload is read as 0.0 and a ping of
  // -3 as 0. The downloads lie either side of a rounding step, 12.345 giving 12.35 and 12.344
  // giving 12.34.
  ASSERT_TRUE(db.exec(
      "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at) "
      "VALUES (12.345, NULL, -3, 4, 'NORMAL', 100), (12.344, 1.005, 5, 6, 'THROTTLED', 200)"));
  auto missing = read_speed_test_history(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("Prepare failed: no such column", 0), 0u) << missing.error();

  // With no cut-off the upkeep trims nothing, so these rows with very old times survive it.
  usage_db_maintenance([](Db&) { return std::nullopt; }, real_clock());  // adds the source column
  ASSERT_TRUE(db.exec(
      "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at, "
      "source) VALUES (100, 50, 1, 1, 'NORMAL', 300, 'manual-app'), (1, 1, 1, 1, 'NORMAL', 50, NULL)"));
  // Sets a NULL source by hand, while the row at 200 keeps what the new column gave it; both must
  // read as auto-app.
  ASSERT_TRUE(db.exec("UPDATE speed_test_results SET source = NULL WHERE recorded_at = 100"));
  auto rows = read_speed_test_history(0);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].source, "manual-app");

  // Newest first the times are 300, 200, 100 and 50, so index 1 is the 12.344 row and index 2 the
  // 12.345 row.
  rows = read_speed_test_history(std::nullopt);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1].recorded_at, 200);  // newest first
  EXPECT_DOUBLE_EQ((*rows)[1].download_mbps, 12.34);
  EXPECT_DOUBLE_EQ((*rows)[2].download_mbps, 12.35);
  EXPECT_DOUBLE_EQ((*rows)[2].upload_mbps, 0.0);
  EXPECT_EQ((*rows)[2].ping_ms, 0u);
  EXPECT_EQ((*rows)[2].source, "auto-app");
  EXPECT_EQ((*rows)[1].source, "auto-app");  // the column's default
}

TEST_F(UsageDbTest, DailyRollupGroupsByUtcDay) {
  const int64_t now = 1'750'000'000;      // 2025-06-15 15:06:40 UTC
  const int64_t day = now - now % 86400;  // 2025-06-15 00:00 UTC
  Db db = make_db();
  // 23:30 and 00:30 local in UTC+2 both fall on 2025-06-14 UTC.
  add_usage(db, "a", 10, 0, day - 86400 + 21 * 3600 + 1800);
  // Sent and received bytes are added together, so this row counts as 10.
  add_usage(db, "a", 5, 5, day - 86400 + 22 * 3600 + 1800);
  add_usage(db, "a", 1, 0, day + 60);
  add_usage(db, "a", 1000, 0, now - 86400 * 7 - 1);  // outside 7 days
  add_usage(db, "a", 7, 0, now - 86400 - 1);         // outside 1 day
  // The default window leaves out the row one second older than 7 days. 2025-06-14 sums to 10 + 10
  // + 7 = 27, and the days between without rows get no entry.
  auto rows = read_daily_usage_rollup(now, std::nullopt);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].date, "2025-06-14");
  EXPECT_EQ((*rows)[0].bytes_used, 27u);
  EXPECT_EQ((*rows)[1].date, "2025-06-15");
  EXPECT_EQ((*rows)[1].bytes_used, 1u);

  rows = read_daily_usage_rollup(now, 0);  // 0 counts as one day
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  // The window is the last 86400 seconds, not a calendar day: it opens at 15:06:40 on 2025-06-14,
  // so that date still appears, without the 7 bytes from one second earlier.
  EXPECT_EQ((*rows)[0].bytes_used, 20u);
}

// While carried_from lists a table as not done, the rows of a damaged file
// set aside are still coming into it: its lists (and the speed report) say
// that the history is being restored, rather than show part of it. The
// other tables' lists read as ever.
TEST_F(UsageDbTest, AListOfATableStillBeingCarriedSaysTheHistoryIsBeingRestored) {
  Db db = make_db();
  ASSERT_TRUE(db.exec(kSpeedSourceColumnSql));
  ASSERT_TRUE(db.exec("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (20, 1, 100), (30, 2, 200)"));
  for (int i = 0; i < 6; i++)
    ASSERT_TRUE(db.exec(
        fmt::format("INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, "
                    "recorded_at) VALUES (50, 10, 20, 2, 'none', {})",
                    100 + i)));
  ASSERT_TRUE(db.exec(kCarriedFromSql));
  // The entry with the empty table name stays at done 0 while the speed list still reads, so a
  // list is held back by the entry for its own table.
  ASSERT_TRUE(db.exec(
      "INSERT INTO carried_from (source, table_name, set_aside_at, done) VALUES ('usage.db.corrupt-1', '', 100, 0), "
      "('usage.db.corrupt-1', 'ping_samples', 100, 0), ('usage.db.corrupt-1', 'speed_test_results', 100, 1)"));
  const test::TempDir reports;
  const SpeedReportEnv env{&real_clock(), [&] { return reports.path(); }, [](const fs::path&) -> Status { return {}; }};
  const SpeedReportRequest request{100, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

  auto ping = read_latency_history(std::nullopt);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error(), kHistoryRestoringMessage);
  EXPECT_EQ(read_speed_test_history(std::nullopt).value().size(), 6u);
  EXPECT_TRUE(generate_my_speed_report(request, env));

  // The six rows are still there; the mark alone now turns both the list and the report into the
  // restoring message.
  ASSERT_TRUE(db.exec("UPDATE carried_from SET done = 0 WHERE table_name = 'speed_test_results'"));
  auto speed = read_speed_test_history(std::nullopt);
  ASSERT_FALSE(speed);
  EXPECT_EQ(speed.error(), kHistoryRestoringMessage);
  auto report = generate_my_speed_report(request, env);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), kHistoryRestoringMessage);

  // Once marked done, the full lists come back at the next call, so a reader must look at the
  // marks afresh each time.
  ASSERT_TRUE(db.exec("UPDATE carried_from SET done = 1"));
  EXPECT_EQ(read_latency_history(std::nullopt).value().size(), 2u);
  EXPECT_EQ(read_speed_test_history(std::nullopt).value().size(), 6u);
}

}  // namespace
}  // namespace brolt
