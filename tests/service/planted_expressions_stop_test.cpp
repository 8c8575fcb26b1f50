// The real brolt-service on a usage.db where a member of the data group
// planted what costs SQLite, with its own limits, what the member likes: a
// table whose own expressions run for minutes a row, an index whose key does
// the same for every row written or deleted, a name of 200 MB. The start goes
// on to the loop, a plan save gets its decision, and a stop ends the process
// within seconds; what cannot be read of the file sets it aside, every other
// row carried.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/sqlite.h"
#include "common/usage_schema.h"
#include "tests/support/child_process.h"
#include "tests/support/costly_schema.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Far past what a stop takes now (its last writes included), also on a
// loaded machine, and short of the many minutes it took before.
constexpr auto kStopWait = 120s;
// What a start takes at most here, a carrying of these small files included,
// on a loaded machine: a guard against a hang alone.
constexpr auto kStartWait = 180s;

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
      ASSERT_TRUE(test::eventually([&] { return log().find(at) != std::string::npos; }, kStartWait))
          << "never reached: " << at << "\n"
          << log();
      service.signal(SIGINT);
      const std::optional<int> code = service.wait(kStopWait);
      ASSERT_TRUE(code) << "still running " << kStopWait.count() << " s after SIGINT\n" << log();
      EXPECT_EQ(*code, 0) << log();
      EXPECT_NE(log().find("Brolt Windows Service stopped cleanly."), std::string::npos) << log();
      // A schema the service cannot read whole is set aside, its rows carried.
      EXPECT_EQ(log().find("moved aside as usage.db.corrupt-") != std::string::npos, table.past_limits) << log();
      // A member's table is none of the checks' to read.
      EXPECT_EQ(log().find("The check of usage.db for damage ran out"), std::string::npos) << log();
    }
  }
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// All time of the test's programs as every reader counts it once no
// carrying is under way: their rows, and what retention kept of the rows it
// deleted. (The service counts this machine's own traffic beside them.)
int64_t all_time(const fs::path& db) {
  auto open = Db::open(db, SQLITE_OPEN_READONLY);
  if (!open) return -1;
  int64_t total = 0;
  for (const char* sql : {"SELECT TOTAL(bytes_sent + bytes_received) FROM usage_events WHERE substr(process_name, "
                          "1, 8) = 'program_'",
                          "SELECT TOTAL(bytes_sent + bytes_received) FROM pruned_usage WHERE substr(process_name, "
                          "1, 8) = 'program_'"}) {
    auto st = open->prepare(sql);
    if (st && st->step().value_or(false)) total += static_cast<int64_t>(st->col_double(0));
  }
  return total;
}

// One planted thing each: the service's first decision, a decision after a
// plan save and the stop each come within a short wait, where each took
// minutes or ended the process for its memory before. What the programs
// cannot read (a schema entry past their limits, an index whose keys they do
// not compute as the member's SQLite did, a name past the limit) sets the
// file aside: every other row is carried, and all time is what was used,
// less the row that cannot be read.
TEST(PlantedExpressionsStop, OnePlantedRowHoldsNoDecisionNorTheStop) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool set_aside;
    bool unreadable_row;
  };
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::vector<Case> cases = {
      {"a member's table of a hundred 100 MB terms a row", &test::plant_costly_generated_column, true, false},
      {"a member's index on usage_events of the same terms", &test::plant_costly_index, true, false},
      {"a process name of 200 MB",
       [now](const fs::path& db) {
         ASSERT_EQ(test::exec_plain(db, fmt::format("INSERT INTO usage_events (process_name, bytes_sent, "
                                                    "bytes_received, recorded_at) VALUES (printf('%.*c', 200000000, "
                                                    "'x'), 7, 11, {})",
                                                    now - 600)),
                   "");
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of an hour ago, and old ones the first retention pass deletes.
    Folder folder(2000, 3600);
    {
      auto made = Db::open(folder.db, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(made);
      test::add_usage_rows(*made, 300, now - 90 * 86400);
    }
    const int64_t used = all_time(folder.db);
    c.plant(folder.db);
    const auto log = [&] { return folder.log(); };

    test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, folder.env, folder.dir.path());
    ASSERT_TRUE(test::eventually([&] { return log().find("Quota Telemetry: used=") != std::string::npos; }, kStartWait))
        << "no first decision\n"
        << log();
    if (c.set_aside) {
      ASSERT_TRUE(test::eventually(
          [&] {
            const std::string text = log();
            return text.find("moved aside as usage.db.corrupt-") != std::string::npos &&
                   text.find("] Carried ") != std::string::npos;
          },
          kStartWait))
          << log();
    }

    const std::string seen = "[Policy Manager] config.json change detected", decided = "Quota Telemetry: used=";
    const size_t seen_before = count_of(log(), seen);
    ASSERT_TRUE(write_file_atomic(folder.data / "config.json",
                                  R"({"broadband_mode": "capped", "quota_bytes": 1073741824, "reset_day": 1})", 0664));
    ASSERT_TRUE(test::eventually(
        [&] {
          const std::string text = log();
          const size_t at = text.rfind(seen);
          return count_of(text, seen) > seen_before && text.find(decided, at) != std::string::npos;
        },
        kStopWait))
        << "no decision after the plan save\n"
        << log();

    service.signal(SIGINT);
    const std::optional<int> code = service.wait(kStopWait);
    ASSERT_TRUE(code) << "still running " << kStopWait.count() << " s after SIGINT\n" << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_EQ(log().find("cannot be used") != std::string::npos, c.set_aside) << log();
    if (c.set_aside) {
      EXPECT_NE(log().find(c.unreadable_row ? "; 1 could not be read." : "; 0 could not be read."), std::string::npos)
          << log();
    }
    // No figure moved: the name past the limit is no program of the test's.
    EXPECT_EQ(all_time(folder.db), used) << log();
  }
}

}  // namespace
}  // namespace brolt
