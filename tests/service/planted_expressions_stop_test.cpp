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
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Far past what a stop takes now, and short of the minutes it took before.
constexpr auto kStopWait = 45s;

TEST(PlantedExpressionsStop, TheServiceStopsWithinSecondsOfSigintAtTheStartsCheckAndInTheLoop) {
  for (const test::CostlyTable& table : test::kCostlyTables) {
    for (const bool in_loop : {false, true}) {
      SCOPED_TRACE(std::string(table.name) + (in_loop ? ", in the loop" : ", at the start's check"));
      test::TempDir dir;
      const fs::path data = dir / "data";
      fs::create_directories(data);
      {
        auto db = Db::open(data / "usage.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(db) << db.error();
        ASSERT_TRUE(db->exec(kUsageSchemaSql));
        test::add_usage_rows(*db, 2000, static_cast<int64_t>(std::time(nullptr)) - 3600);
      }
      table.plant(data / "usage.db");
      std::vector<std::pair<std::string, std::string>> env{{"BROLT_DATA_DIR", data.string()},
                                                           {"NOTIFY_SOCKET", ""},
                                                           {"INVOCATION_ID", ""},
                                                           {"BROLT_RUNTIME_DIR", (dir / "run").string()},
                                                           {"BROLT_STATE_DIR", (dir / "state").string()}};
      for (auto& kv : test::outside_services_closed()) env.push_back(kv);
      const auto log = [&] { return fs::exists(data / "service.log") ? test::read_text(data / "service.log") : ""; };

      test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, env, dir.path());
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

}  // namespace
}  // namespace brolt
