// Every usage.db statement behind the pages' refresh, as the commands run it
// on the real schema: none walks the whole usage table.
#include <future>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/usage_counting.h"
#include "common/usage_retention.h"
#include "common/usage_rollup.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/usage/start_maintenance.h"
#include "service/usage_db.h"
#include "tests/support/statement_trace.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using nlohmann::json;

class DesktopQueryPlanTest : public test::UsageDbTest {
 protected:
  DesktopQueryPlanTest() {
    auto registry = std::make_shared<CommandRegistry>();
    install_usage_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry);
  }
  void call(const char* name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({std::string(name), std::move(args), "main"},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    CommandAnswer a = future.get();
    EXPECT_TRUE(a.ok) << name << ": " << a.value;
  }
  void refresh_round() {
    call("get_network_usage_totals");
    for (const char* t : {"daily", "weekly", "30d", "yearly", "all"})
      call("get_network_usage_totals", {{"timeframe", t}});
    call("get_latency_history", {{"limit", 60}});
    call("get_speed_test_history", {{"limit", 20}});
    call("get_daily_device_usage_rollup", {{"daysBack", 30}});
    call("get_latest_outage_notification");
    call("get_outage_detector_status");
    call("check_desktop_beta_signals");
  }
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(DesktopQueryPlanTest, RefreshCommandsNeverWalkTheUsageTable) {
  test::StatementTrace trace;
  Db db = make_db();
  const int64_t now = real_clock().unix_secs();
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int64_t at = now - 20 * 86400; at <= now; at += 1200)
    for (int p = 0; p < 4; p++) add_usage(db, fmt::format("p{}.exe", p), 10 * p, 3 * p, at);
  ASSERT_TRUE(db.exec("COMMIT"));

  run_desktop_start_maintenance(real_clock());
  refresh_round();  // fills the roll-up
  add_usage(db, "p9.exe", 5, 5, now);
  ASSERT_TRUE(prune_before(db, now - 14 * 86400 + 1000));
  refresh_round();  // new rows and the retention's removals
  UncarriedSums uncarried;
  for (int64_t at = now - 30 * 86400; at <= now; at += 600) uncarried.add("q.exe", 7, 7, at);
  ASSERT_TRUE(begin_carried_rows(db, count(db, "SELECT MAX(id) FROM usage_events"), uncarried));
  refresh_round();  // the rows of a file set aside, not carried yet

  ASSERT_TRUE(db.exec(kRetentionChunkSql));  // the retention's own, on its connection
  int checked = 0;
  std::set<std::string> read_deleted;
  for (const auto& sql : trace.statements()) {
    if (sql.starts_with("CREATE") || sql.starts_with("ALTER")) continue;
    // A build that has read every row counts the index once to call itself whole.
    if (sql == kUsageRowsCountSql) continue;
    bool mentioned = false;
    for (const char* table : {"usage_events", "pruned_usage_days", "pruned_usage_hours", "uncarried_usage_minutes",
                              "uncarried_usage_hours"}) {
      if (sql.find(table) == std::string::npos) continue;
      std::string plan = test::query_plan(db, sql);
      EXPECT_FALSE(plan.starts_with("cannot explain")) << sql << "\n" << plan;
      EXPECT_FALSE(test::scans_table(plan, table)) << sql << "\n" << plan;
      mentioned = true;
      if (sql.starts_with("SELECT") && sql.find(std::string("FROM ") + table) != std::string::npos)
        read_deleted.insert(table);
    }
    checked += mentioned;
  }
  EXPECT_TRUE(read_deleted.contains("pruned_usage_days"));
  EXPECT_TRUE(read_deleted.contains("pruned_usage_hours"));
  EXPECT_TRUE(read_deleted.contains("uncarried_usage_minutes"));
  EXPECT_TRUE(read_deleted.contains("uncarried_usage_hours"));
  EXPECT_GE(checked, 8);  // the roll-up's reads, the partial periods, the span, the maintenance
}

}  // namespace
}  // namespace brolt
