// What a damaged usage.db still holds goes into the new one: every table,
// read around its damaged pages, within the time allowed, also while
// another program still has the old file open in a write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/service_log.h"
#include "common/shared_db.h"
#include "common/usage_retention.h"
#include "service/usage_db.h"
#include "service/usage_db_salvage.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr int kRows = 3000;
constexpr int kDays = 1200;

// usage_events, retention's kept days (a table without row ids, which the
// new file lacks as the desktop's table does), a setting and the clock's
// record.
void fill(const fs::path& path) {
  auto db = open_usage_db(path);
  ASSERT_TRUE(db) << db.error();
  test::add_usage_rows(*db, kRows, 1'750'000'000);
  ASSERT_TRUE(db->exec(kPrunedUsageDaysSql));
  ASSERT_TRUE(db->exec("BEGIN"));
  for (int d = 0; d < kDays; ++d)
    ASSERT_TRUE(db->exec(fmt::format("INSERT INTO pruned_usage_days VALUES ({}, 'program_{}.exe', {}, {}, {})",
                                     19000 + d, d % 7, d, 2 * d, 1'640'000'000 + d * 86400)));
  ASSERT_TRUE(db->exec("COMMIT"));
  ASSERT_TRUE(
      db->exec("INSERT INTO system_info VALUES ('last_boot', 'x', 5);"
               "INSERT INTO retention_clock (id, trusted_at, ran_total) VALUES (1, 1750000000, 86400);"
               "CREATE TABLE quota_alert_history (cycle_start_ts INTEGER PRIMARY KEY, notified_80 INTEGER DEFAULT 0, "
               "notified_90 INTEGER DEFAULT 0);"
               "INSERT INTO quota_alert_history VALUES (1748736000, 1, 0);"));
}

int64_t count(Db& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

// Another program's connection to `path`, in a child process, holding a
// write transaction with a row it never commits until destroyed.
class HeldWrite {
 public:
  explicit HeldWrite(const fs::path& path) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(release_[1]);
      auto db = Db::open(path, SQLITE_OPEN_READWRITE);
      char c = db && db->exec(
                         "BEGIN IMMEDIATE; INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) "
                         "VALUES (99, 1, 1);")
                   ? 'y'
                   : 'n';
      if (::write(ready_[1], &c, 1) == 1) (void)::read(release_[0], &c, 1);
      if (db) *db = Db();
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
  }
  ~HeldWrite() {
    ::close(release_[1]);
    ::close(ready_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;
  bool holding() {
    char c = 0;
    return pid_ > 0 && ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

TEST(CarryReadableRows, EveryTableIsReadAroundItsDamagedPagesWhileAnotherProgramWritesTheOldFile) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  const fs::path old_path = data_dir() / "usage.db.corrupt-20250615T150640Z";
  fill(old_path);
  const fs::path whole = data_dir() / "whole.db";
  fs::copy_file(old_path, whole);
  // Two stretches of rows apart, and one leaf of the table without row ids.
  int64_t lost_a = 0, lost_b = 0, lost_days = 0;
  ASSERT_GT(test::damage_leaf(old_path, "usage_events", 0.3, &lost_a), 1);
  ASSERT_GT(test::damage_leaf(old_path, "usage_events", 0.7, &lost_b), 1);
  ASSERT_GT(test::damage_leaf(old_path, "pruned_usage_days", 0.5, &lost_days), 1);
  ASSERT_GT(lost_a + lost_b, 0);

  HeldWrite desktop(old_path);
  ASSERT_TRUE(desktop.holding());
  auto fresh = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(fresh) << fresh.error();
  auto place = reach_shared_db(old_path);
  ASSERT_TRUE(place) << place.error();
  const CarriedRows r = carry_readable_rows(*place, *fresh);

  EXPECT_FALSE(r.cut_short);
  EXPECT_EQ(r.problem, std::nullopt);
  // What the indexes know of usage_events is all the table's rows.
  EXPECT_EQ(r.unreadable, lost_a + lost_b);
  EXPECT_EQ(r.carried, (kRows - lost_a - lost_b) + (kDays - lost_days) + 3);
  ASSERT_TRUE(fresh->attach(whole, "whole"));
  EXPECT_EQ(count(*fresh,
                  "SELECT COUNT(*) FROM usage_events JOIN whole.usage_events "
                  "USING (id, process_name, bytes_sent, bytes_received, recorded_at)"),
            kRows - lost_a - lost_b);
  EXPECT_EQ(count(*fresh,
                  "SELECT COUNT(*) FROM pruned_usage_days JOIN whole.pruned_usage_days "
                  "USING (day, process_name, bytes_sent, bytes_received, last_at)"),
            kDays - lost_days);
  for (const char* table : {"system_info", "retention_clock", "quota_alert_history"})
    EXPECT_EQ(
        count(*fresh, fmt::format("SELECT COUNT(*) FROM (SELECT * FROM {0} EXCEPT SELECT * FROM whole.{0})", table)) +
            count(*fresh,
                  fmt::format("SELECT COUNT(*) FROM (SELECT * FROM whole.{0} EXCEPT SELECT * FROM {0})", table)),
        0)
        << table;
  // The other program's write was never committed: none of it came along.
  EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM ping_samples"), 0);
  // The ids go on from the old file's.
  EXPECT_EQ(count(*fresh, "SELECT seq FROM sqlite_sequence WHERE name = 'usage_events'"), kRows);
}

// A huge file holds up the loop no longer than the limit: what was not
// reached stays in the old file.
TEST(CarryReadableRows, TheTimeLimitEndsIt) {
  set_service_log_echo(false);
  test::DataDirFixture data;
  const fs::path old_path = data_dir() / "usage.db.corrupt-20250615T150640Z";
  fill(old_path);
  auto fresh = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(fresh) << fresh.error();
  auto place = reach_shared_db(old_path);
  ASSERT_TRUE(place);

  const CarriedRows none = carry_readable_rows(*place, *fresh, 0s);
  EXPECT_TRUE(none.cut_short);
  EXPECT_EQ(none.carried, 0);
  EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM usage_events"), 0);
}

}  // namespace
}  // namespace brolt
