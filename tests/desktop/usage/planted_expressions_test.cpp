// usage.db with a member's table whose own expressions cost what the member
// likes: the desktop's dismissal answers, and its start's upkeep ends, at
// once, where they took minutes when the check evaluated them. A schema
// entry past the programs' limits makes a file they cannot read whole: the
// dismissal then fails with the reason.
#include <gtest/gtest.h>

#include <ctime>
#include <future>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_db_access.h"
#include "tests/support/costly_schema.h"
#include "tests/support/plain_sqlite.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Far past the desktop's bound, and short of the minutes it took before.
constexpr auto kAnswerWait = 30s;

class PlantedExpressionsDesktop : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    auto registry = std::make_shared<CommandRegistry>();
    install_usage_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry);
  }

  // The answer, when it came within kAnswerWait.
  std::optional<CommandAnswer> call(const std::string& name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answer = promise->get_future();
    dispatcher_->dispatch({name, std::move(args), "dashboard"},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    if (answer.wait_for(kAnswerWait) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(PlantedExpressionsDesktop, TheDismissalAnswersAndTheUpkeepEndsWithinTheirBound) {
  for (const test::CostlyTable& table : test::kCostlyTables) {
    SCOPED_TRACE(table.name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_path().string() + suffix);
    int64_t report = 0;
    {
      Db db = make_db();
      ASSERT_TRUE(
          db.exec("CREATE TABLE outage_reports_history (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT NOT "
                  "NULL, isp TEXT, city TEXT, district TEXT, country TEXT, issue_type TEXT NOT NULL, reported_at "
                  "INTEGER NOT NULL, response_status TEXT NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0)"));
      ASSERT_TRUE(
          db.exec("INSERT INTO outage_reports_history (device_id, issue_type, reported_at, response_status) VALUES "
                  "('dev', 'Total Blackout', 1, 'SUCCESS')"));
      report = db.last_insert_rowid();
      ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    table.plant(db_path());

    auto upkeep = std::async(std::launch::async, [] { run_desktop_start_maintenance(real_clock()); });
    EXPECT_EQ(upkeep.wait_for(kAnswerWait), std::future_status::ready) << "the start's upkeep went on";

    const std::optional<CommandAnswer> answer = call("dismiss_outage_notification", {{"notificationId", report}});
    ASSERT_TRUE(answer) << "no answer within " << kAnswerWait.count() << " s";
    EXPECT_EQ(answer->ok, !table.past_limits) << answer->value;
    if (table.past_limits) {
      EXPECT_NE(answer->value.find("malformed database schema"), std::string::npos) << answer->value;
      continue;
    }
    auto db = Db::open(db_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->query_int64("SELECT dismissed FROM outage_reports_history").value_or(-1), 1);
  }
}

// A process name of 200 MB another program wrote into usage_events: the
// usage totals fail with the reason, as for a damaged page, and never answer
// the name (they answered 200 MB of JSON, taking more than a gigabyte).
TEST_F(PlantedExpressionsDesktop, ANamePastTheLimitIsNoFigure) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  {
    Db db = make_db();
    add_usage(db, "browser.exe", 1000, 2000, now - 120);
  }
  ASSERT_EQ(test::exec_plain(db_path(),
                             "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, "
                             "recorded_at) VALUES (printf('%.*c', 200000000, 'x'), 7, 11, " +
                                 std::to_string(now - 60) + ")"),
            "");
  for (const char* timeframe : {"today", "month"}) {
    SCOPED_TRACE(timeframe);
    const std::optional<CommandAnswer> answer = call("get_network_usage_totals", {{"timeframe", timeframe}});
    ASSERT_TRUE(answer) << "no answer within " << kAnswerWait.count() << " s";
    EXPECT_FALSE(answer->ok);
    EXPECT_NE(answer->value.find("string or blob too big"), std::string::npos) << answer->value.substr(0, 300);
    EXPECT_LT(answer->value.size(), 4096u);
  }
}

}  // namespace
}  // namespace brolt
