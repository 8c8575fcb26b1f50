// The real brolt-service on a usage.db where a member of the data group
// planted a table whose own expressions cost what the member likes: the start
// goes on to the loop, and a stop, at the start's check or in the loop, ends
// the process within seconds (it took minutes when the check evaluated them).
#include <gtest/gtest.h>
#include <signal.h>

#include "common/sqlite.h"
#include "common/usage_schema.h"
#include "tests/support/child_process.h"
#include "tests/support/costly_schema.h"
#include "tests/support/damaged_db.h"
#include "tests/support/sqlite_locks.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Far past what a stop takes now (its last writes included), and short of
// the minutes it took before.
constexpr auto kStopWait = 45s;

// A data folder holding usage.db with `rows` rows recorded `ago` seconds ago,
// and the service's environment for it.
struct Folder {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path db = data / "usage.db";
  std::vector<std::pair<std::string, std::string>> env{{"BROLT_DATA_DIR", data.string()},
                                                       {"NOTIFY_SOCKET", ""},
                                                       {"INVOCATION_ID", ""},
                                                       {"BROLT_RUNTIME_DIR", (dir / "run").string()},
                                                       {"BROLT_STATE_DIR", (dir / "state").string()}};
  Folder(int rows, int64_t ago) {
    fs::create_directories(data);
    auto made = Db::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(made) << made.error();
    EXPECT_TRUE(made->exec(kUsageSchemaSql));
    test::add_usage_rows(*made, rows, static_cast<int64_t>(std::time(nullptr)) - ago);
    for (auto& kv : test::outside_services_closed()) env.push_back(kv);
  }
  std::string log() const { return fs::exists(data / "service.log") ? test::read_text(data / "service.log") : ""; }
};

TEST(PlantedExpressionsStop, TheServiceStopsWithinSecondsOfSigintAtTheStartsCheckAndInTheLoop) {
  for (const test::CostlyTable& table : test::kCostlyTables) {
    for (const bool in_loop : {false, true}) {
      SCOPED_TRACE(std::string(table.name) + (in_loop ? ", in the loop" : ", at the start's check"));
      Folder folder(2000, 3600);
      const fs::path& dir = folder.dir.path();
      table.plant(folder.db);
      const auto log = [&] { return folder.log(); };
      const auto& env = folder.env;

      test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, env, dir);
      // The start's check comes right after the first decision's audit; the
      // loop's first pass ends with the retention's line (pruned, or deferred).
      const std::string at = in_loop ? "[RETENTION] Prun" : "[DECISION ENGINE]";
      ASSERT_TRUE(test::eventually([&] { return log().find(at) != std::string::npos; }, 60s))
          << "never reached: " << at << "\n"
          << log();
      service.signal(SIGINT);
      const std::optional<int> code = service.wait(kStopWait);
      ASSERT_TRUE(code) << "still running " << kStopWait.count() << " s after SIGINT\n" << log();
      EXPECT_EQ(*code, 0) << log();
      EXPECT_NE(log().find("Brolt Windows Service stopped cleanly."), std::string::npos) << log();
      EXPECT_EQ(log().find("corrupt"), std::string::npos) << "the member's table was taken for damage\n" << log();
      // A check that ran out says so; one cut short by the stop does not.
      EXPECT_EQ(log().find("The check of usage.db for damage ran out") != std::string::npos, in_loop && table.checked)
          << log();
    }
  }
}

// A member's index on usage_events whose expression builds 20 MB for each
// row: the retention's batch that deletes old rows evaluates it for each,
// minutes for its first chunk. A stop in that batch undoes it, no row gone,
// and the process ends with its last writes (which meet the index too) in
// their while.
TEST(PlantedExpressionsStop, AStopInARetentionBatchThroughACostlyIndexUndoesItAndEnds) {
  constexpr int kOldRows = 300;
  Folder folder(kOldRows, 90 * 86400);
  // A row of today: the clock is then trusted, and the old rows are due.
  ASSERT_EQ(test::exec_plain(folder.db,
                             "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                             "VALUES ('today.exe', 1, 1, strftime('%s', 'now'))"),
            "");
  // Laid down cheaply, then given its costly text: both are 0 for every row,
  // so the entries stay the index's own.
  ASSERT_EQ(test::exec_plain(folder.db, "CREATE INDEX member_index ON usage_events ((id * 0));"), "");
  ASSERT_EQ(test::plant_schema_text(
                folder.db, "member_index",
                "CREATE INDEX member_index ON usage_events ((" + test::costly_expression("id", 20'000'000) + " * 0))"),
            "");

  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, folder.env, folder.dir.path());
  // The pass's retention records the clock, then its first batch takes the
  // write lock (the log index's first lock byte) for as long as it deletes.
  const fs::path shm = folder.db.string() + "-shm";
  ASSERT_TRUE(test::eventually(
      [&] {
        auto db = Db::open(folder.db, SQLITE_OPEN_READONLY);
        return db && db->query_int64("SELECT COUNT(*) FROM retention_clock").value_or(0) > 0 &&
               test::lock_holder(shm, 120, 1) == service.pid();
      },
      60s))
      << folder.log();
  service.signal(SIGINT);
  const std::optional<int> code = service.wait(kStopWait);
  ASSERT_TRUE(code) << "still running " << kStopWait.count() << " s after SIGINT\n" << folder.log();
  auto db = Db::open(folder.db, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM usage_events WHERE recorded_at < strftime('%s', 'now') - 86400")
                .value_or(-1),
            kOldRows)
      << folder.log();
  EXPECT_EQ(folder.log().find("corrupt"), std::string::npos) << folder.log();
}

}  // namespace
}  // namespace brolt
