// usage.db with a member's table whose own expressions cost what the member
// likes: the desktop's dismissal answers, and its start's upkeep ends,
// within the desktop's bound on a check (kDesktopCheckBound) and one row's
// expression, where they took minutes when the check evaluated them.
#include <gtest/gtest.h>

#include <future>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_db_access.h"
#include "tests/support/costly_schema.h"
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
    EXPECT_TRUE(answer->ok) << answer->value;
    auto db = Db::open(db_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->query_int64("SELECT dismissed FROM outage_reports_history").value_or(-1), 1);
  }
}

}  // namespace
}  // namespace brolt
