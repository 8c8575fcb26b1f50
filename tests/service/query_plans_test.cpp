// The service's statements on usage_events, as its timed steps run them on
// the real schema: none walks the whole table, and the outage cycle's
// grouping answers what the plain grouping answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include <date/tz.h>

#include "common/billing_cycle.h"
#include "common/loop_usage_sums.h"
#include "common/usage_counting.h"
#include "common/usage_rollup.h"
#include "service/idle_monitor.h"
#include "service/idle_speed_test_trigger.h"
#include "service/outage_detector.h"
#include "service/usage_db.h"
#include "service/usage_deltas.h"
#include "tests/support/statement_trace.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr int64_t kNow = 1'750'000'000;

class ServiceQueryPlanTest : public test::UsageDbTest {
 protected:
  void fill(Db& db) {
    ASSERT_TRUE(db.exec("BEGIN"));
    for (int64_t at = kNow - 16 * 86400; at <= kNow; at += 900)
      for (int p = 0; p < 5; p++) add_usage(db, fmt::format("p{}.exe", p), 100 * p, 7 * p + at % 13, at);
    ASSERT_TRUE(db.exec("COMMIT"));
  }
};

TEST_F(ServiceQueryPlanTest, TimedStepsNeverWalkTheUsageTable) {
  test::StatementTrace trace;
  Db db = make_db();
  fill(db);
  FakeClock clock(kNow);

  // Outage cycle: the last 30 s of rows plus the unflushed deltas.
  OutageDetectorState state;
  OutageCycleEnv env{OutageReportEnv{clock,
                                     [](const std::string&, const std::string&, std::chrono::milliseconds) {
                                       return Result<HttpResponse>(HttpResponse{200, "{}", {}});
                                     },
                                     [] { return false; }}};
  env.probe_urls = {"a", "b", "c"};
  env.probe = [](const std::string&, std::chrono::milliseconds) { return ProbeResult(uint64_t{20}); };
  env.device_id = [] { return std::string("brolt_anon_0123456789abcdef0123456789abcdef"); };
  env.report_place = [] { return ReportPlace{}; };
  run_outage_cycle(db, state, OutageSettings{}, env);

  // Flush, the quota checks' cycle sum (the plain statement, the rows after
  // it, steps of the build, the built sums after new rows and after the
  // retention), the retention's pass and batches, the idle monitor's baseline.
  LoopUsageSums sums;
  auto cycle = [&](LoopUsageSums::Source source) {
    ASSERT_TRUE(cycle_usage_bytes(db, 100, 1, clock, date::locate_zone("UTC"), &sums));
    EXPECT_EQ(sums.last_source(), source);
  };
  cycle(LoopUsageSums::Source::Plain);
  UsageDeltas deltas{{"curl", {10, 20}}, {"app", {1, 0}}};
  ASSERT_TRUE(flush_usage_deltas(db, deltas, kNow));
  cycle(LoopUsageSums::Source::Newer);
  while (*sums.build_step(db, 1000)) {}
  deltas = {{"curl", {10, 20}}};
  ASSERT_TRUE(flush_usage_deltas(db, deltas, kNow));
  cycle(LoopUsageSums::Source::Rollup);
  // The first pass on the file reads its newest row.
  ASSERT_TRUE(begin_retention_pass(db, clock, 1));
  RetentionRun retention(kNow - kRetentionSeconds);
  while (*retention.step(db, 100)) {}
  EXPECT_GT(retention.deleted(), 100);
  cycle(LoopUsageSums::Source::Rollup);
  // A file set aside's rows not carried yet.
  UncarriedSums uncarried;
  uncarried.add("old", 1, 2, kNow - 3600);
  ASSERT_TRUE(begin_carried_rows(db, kNow, uncarried));
  cycle(LoopUsageSums::Source::Rollup);
  // A batch's count of what it carried, and the end's reckoning against it.
  CarriedSums brought;
  brought.add("old", 1, 1, kNow - 3600);
  ASSERT_TRUE(add_carried_rows(db, brought));
  ASSERT_TRUE(end_carried_rows(db));
  IdleMonitor idle = new_idle_monitor(clock, "brolt-service");
  ASSERT_TRUE(persist_throughput_sample(db, 12.5, kNow));
  ASSERT_TRUE(load_throughput_baseline(idle, db));
  (void)last_speed_test_time(db);

  Db check = make_db();
  ASSERT_TRUE(check.exec(kPrunedUsageSql));
  ASSERT_TRUE(check.exec(kPrunedUsageDaysSql));
  ASSERT_TRUE(check.exec(kPrunedUsageHoursSql));
  ASSERT_TRUE(check.exec(kRetentionChunkSql));
  ASSERT_TRUE(check.exec(kUncarriedMinutesSql));
  ASSERT_TRUE(check.exec(kUncarriedHoursSql));
  ASSERT_TRUE(check.exec(kCarriedHoursSql));
  int checked = 0, deleted_reads = 0, reckonings = 0;
  for (const auto& sql : trace.statements()) {
    if (sql.starts_with("CREATE") || sql.starts_with("ALTER")) continue;
    // A build that has read every row counts the index once to call itself whole.
    if (sql == kUsageRowsCountSql) continue;
    bool mentioned = false;
    for (const char* table : {"usage_events", "pruned_usage_days", "pruned_usage_hours", "uncarried_usage_minutes"}) {
      if (sql.find(table) == std::string::npos) continue;
      std::string plan = test::query_plan(check, sql);
      EXPECT_FALSE(plan.starts_with("cannot explain")) << sql << "\n" << plan;
      EXPECT_FALSE(test::scans_table(plan, table)) << sql << "\n" << plan;
      mentioned = true;
    }
    checked += mentioned;
    // The end reads the sums once, through, and each hour's carried count by its key.
    if (sql.find("JOIN carried_usage_hours AS c") != std::string::npos) {
      const std::string plan = test::query_plan(check, sql);
      EXPECT_NE(plan.find("SEARCH c USING PRIMARY KEY"), std::string::npos) << sql << "\n" << plan;
      ++reckonings;
    }
    deleted_reads += sql.starts_with("SELECT") && sql.find("FROM pruned_usage_") != std::string::npos;
  }
  EXPECT_TRUE(trace.statements().count(kRecentTrafficSql));
  EXPECT_TRUE(trace.statements().count(kCycleUsageSql));
  EXPECT_TRUE(std::ranges::any_of(trace.statements(), [](const std::string& sql) {
    return sql.starts_with("SELECT") && sql.find("FROM uncarried_usage_minutes") != std::string::npos;
  }));
  EXPECT_EQ(deleted_reads, 2);  // the cycle's deleted days and hours
  EXPECT_EQ(reckonings, 1);
  EXPECT_GE(checked, 12);  // outage, insert, retention, the sums', the roll-up's and the deleted bytes' reads
}

// The statement as the outage cycle runs it answers the plain grouping's rows.
TEST_F(ServiceQueryPlanTest, RecentTrafficMatchesThePlainGrouping) {
  Db db = make_db();
  fill(db);
  add_usage(db, "b.exe", 5, 6, kNow - 30);
  add_usage(db, "a.exe", 1, 2, kNow - 29);
  add_usage(db, "b.exe", 7, 8, kNow);
  add_usage(db, "a.exe", -50, 0, kNow - 31);  // before the window
  auto rows = [&](const char* sql) {
    std::map<std::string, int64_t> out;
    auto st = db.prepare(sql);
    st->bind(1, kNow - 30);
    while (*st->step()) out[st->col_text(0)] = st->col_int64(1);
    return out;
  };
  auto ours = rows(kRecentTrafficSql);
  EXPECT_EQ(ours, rows("SELECT process_name, SUM(bytes_sent + bytes_received) FROM usage_events "
                       "WHERE recorded_at >= ?1 GROUP BY process_name"));
  EXPECT_EQ(ours.at("b.exe"), 26);
  EXPECT_EQ(ours.at("a.exe"), 3);
}

}  // namespace
}  // namespace brolt
