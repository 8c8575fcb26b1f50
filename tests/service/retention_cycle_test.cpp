#include <gtest/gtest.h>

#include <map>

#include <date/tz.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/billing_cycle.h"
#include "common/json_util.h"
#include "common/service_log.h"
#include "common/usage_retention.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/start_maintenance.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/desktop_answers.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
using date::year;
constexpr int64_t kGiB = 1ll << 30;

int64_t utc(date::year_month_day day, hours h = hours(0), minutes m = minutes(0), seconds s = seconds(0)) {
  return (date::sys_days{day} + h + m + s).time_since_epoch().count();
}

void add_usage(Db& db, const std::string& process, int64_t bytes, int64_t at) {
  auto st = db.prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, 0, ?3)");
  ASSERT_TRUE(st);
  st->bind_all(process, bytes, at);
  ASSERT_TRUE(st->run());
}

// The loop's hourly retention keeps the current and the previous billing
// cycle whole, however long ago they began, and deletes what is older.
TEST(RetentionStep, KeepsTheCurrentAndThePreviousCycle) {
  test::DataDirFixture data;
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), R"({"reset_day": 1})");
  const int64_t feb1 = utc(year{2025} / 2 / 1);
  FakeClock clock(utc(year{2025} / 3 / 26));
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  for (int64_t t : {feb1 - 1, feb1, feb1 + 20 * 86400, clock.unix_secs() - 60}) add_usage(steps.db(), "p", 1, t);
  // The step starts the run; the batches go between passes.
  steps.retention();
  while (steps.background_step()) {}
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 3);
  EXPECT_EQ(*steps.db().query_int64("SELECT MIN(recorded_at) FROM usage_events"), feb1);
}

// Whatever lies between the program that prunes and the one that reads (a
// zone that reached the renewal first, a clock that ran ahead over it and was
// put right), no row the reader counts goes; rows older than the previous
// cycle still do. Each program prunes a copy of its own.
TEST(RetentionCutoff, NoReaderInEitherProgramLosesARowItCounts) {
  struct Case {
    const char* name;
    uint32_t day;
    const char* pruner_zone;
    int64_t pruner_now;
    const char* reader_zone;
    int64_t reader_now;
    int64_t kept_from;  // the start of the pruner's previous cycle
  } cases[] = {
      {"the previous cycle, read at its last second", 1, "Etc/UTC", utc(year{2025} / 3 / 26, hours(12)), "Etc/UTC",
       utc(year{2025} / 2 / 28, hours(23), minutes(59), seconds(59)), utc(year{2025} / 2 / 1)},
      {"just past the renewal in Cairo (UTC+3), read in UTC", 1, "Africa/Cairo",
       utc(year{2025} / 6 / 30, hours(22), minutes(30)), "Etc/UTC", utc(year{2025} / 6 / 30, hours(22), minutes(40)),
       utc(year{2025} / 5 / 31, hours(21))},
      {"a clock 2 h ahead over the renewal, then put right", 1, "Etc/UTC",
       utc(year{2025} / 7 / 1, hours(0), minutes(30)), "Etc/UTC", utc(year{2025} / 6 / 30, hours(22), minutes(35)),
       utc(year{2025} / 6 / 1)},
      {"day 31 renewing on 28 February, a clock 2 h ahead", 31, "Europe/Berlin",
       utc(year{2025} / 2 / 27, hours(23), minutes(30)), "Europe/Berlin",
       utc(year{2025} / 2 / 27, hours(21), minutes(30)), utc(year{2025} / 1 / 30, hours(23))},
      {"the widest zone gap: UTC+14 prunes, UTC-12 reads", 1, "Pacific/Kiritimati",
       utc(year{2025} / 6 / 30, hours(10), minutes(30)), "Etc/GMT+12", utc(year{2025} / 6 / 30, hours(10), minutes(30)),
       utc(year{2025} / 5 / 31, hours(10))},
  };
  for (const auto& c : cases) {
    for (const std::string program : {"service", "desktop"}) {
      SCOPED_TRACE(fmt::format("{}, pruned by the {}", c.name, program));
      test::DataDirFixture data;
      data.env().set("BROLT_LOCALTIME_FILE", test::zone_file(c.pruner_zone).string());
      test::write_text(config_path(), fmt::format(R"({{"quota_bytes": 107374182400, "reset_day": {}}})", c.day));
      auto db = open_usage_db(usage_db_fixed_path());
      ASSERT_TRUE(db) << db.error();
      ASSERT_TRUE(db->exec("BEGIN"));
      for (int64_t t = c.pruner_now - 90 * 86400; t <= c.pruner_now; t += 6 * 3600) add_usage(*db, "p", 1, t);
      add_usage(*db, "p", 1, c.kept_from - 1);
      add_usage(*db, "p", 1, c.kept_from);
      ASSERT_TRUE(db->exec("COMMIT"));

      // What the service's quota sum and the desktop's quota status count.
      const date::time_zone* reader_zone = date::locate_zone(c.reader_zone);
      FakeClock reader_clock(c.reader_now);
      auto counted = [&] {
        auto service = cycle_usage_bytes(*db, 0, c.day, reader_clock, reader_zone);
        auto desktop = current_cycle_usage(read_config(), c.reader_now, reader_zone);
        EXPECT_TRUE(service && desktop);
        return std::pair(service ? service->used_bytes : 0, desktop ? desktop->used_bytes : 0);
      };
      const auto before = counted();
      ASSERT_GT(before.first, 0u);
      const int64_t kept =
          *db->query_int64(fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at >= {}", c.kept_from));

      FakeClock clock(c.pruner_now);
      if (program == "service")
        ASSERT_TRUE(prune_retention(*db, clock, c.day));
      else
        run_desktop_start_maintenance(clock);

      EXPECT_EQ(counted(), before);
      EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events"), kept);
      EXPECT_EQ(*db->query_int64("SELECT MIN(recorded_at) FROM usage_events"), c.kept_from);
    }
  }
}

// The prune-retention verb follows the loop's rule.
TEST(RetentionStep, TheVerbKeepsThePreviousCycleLikeTheLoop) {
  test::DataDirFixture data;
  const int64_t now = real_clock().unix_secs();
  const int64_t start = billing_cycle_bounds(now, 1, local_zone()).start.unix;
  const int64_t previous = billing_cycle_bounds(start - 1, 1, local_zone()).start.unix;
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), R"({"reset_day": 1})");
  const fs::path db_path = data.dir() / "verb.db";
  {
    auto db = open_usage_db(db_path);
    ASSERT_TRUE(db) << db.error();
    // A row of now: the file's first pass takes its newest row for the last one.
    for (int64_t t : {previous - 1, previous, now}) add_usage(*db, "p", 1, t);
  }
  test::TempDir out;
  test::ChildProcess verb({BROLT_SERVICE_BIN, "prune-retention"}, {{"BROLT_DB_PATH", db_path.string()}}, out.path());
  ASSERT_EQ(verb.wait(seconds(60)), 0) << verb.err();
  EXPECT_NE(verb.out().find("[RETENTION] Pruned SQLite records older than 14 days successfully."), std::string::npos);
  auto db = Db::open(db_path, SQLITE_OPEN_READONLY);
  EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events"), 2);
  EXPECT_EQ(*db->query_int64("SELECT MIN(recorded_at) FROM usage_events"), previous);
}

// The two programs as real processes on a clock set to the last evening of a
// cycle: the machine's zone is UTC, the desktop session runs with
// TZ=Africa/Cairo; reset day 1, a 100 GiB plan, 97 GiB used on the 15th and
// 1 GiB on the 30th. The desktop starts at 22:30 UTC on the 30th (01:30 on the
// 1st in Cairo): its start-up trim keeps the live cycle, and both programs
// still count 98 GiB, so the service does not let updates through.
TEST(RetentionAcrossPrograms, ADesktopStartedInAnotherZoneKeepsTheLiveCycle) {
  test::DataDirFixture data;
  test::write_text(config_path(), R"({"quota_bytes": 107374182400, "reset_day": 1})");
  {
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    add_usage(*db, "april", kGiB, utc(year{2025} / 4 / 20));  // before the previous cycle: goes
    add_usage(*db, "fifteenth", 97 * kGiB, utc(year{2025} / 6 / 15, hours(12)));
    add_usage(*db, "thirtieth", kGiB, utc(year{2025} / 6 / 30, hours(12)));
  }

  // The desktop: its start-up trim, then the usage totals (which wait for the
  // trim) and the quota status.
  const fs::path requests = data.dir() / "requests.txt";
  test::write_text(requests, R"({"id":1,"command":"get_network_usage_totals","window":"dashboard","args":{}})"
                             "\n"
                             R"({"id":2,"command":"get_quota_and_pause_status","window":"dashboard","args":{}})"
                             "\n");
  auto desktop_env = test::wall_clock_at(utc(year{2025} / 6 / 30, hours(22), minutes(30)));
  desktop_env.insert(desktop_env.end(), {{"TZ", "Africa/Cairo"},
                                         {"INPUT", requests.string()},
                                         {"HOME", (data.dir() / "home").string()},
                                         {"XDG_CONFIG_HOME", (data.dir() / "config").string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
  test::ChildProcess desktop({"/bin/sh", "-c", "exec \"$0\" < \"$INPUT\"", harness.string()}, desktop_env, data.dir());
  ASSERT_EQ(desktop.wait(seconds(120)), 0) << desktop.err();
  nlohmann::json status;
  const std::string out = desktop.out();
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto line = parse_json(std::string_view(out).substr(pos, nl - pos));
    if (line && line->is_object() && line->value("id", 0) == 2) status = *line;
  }
  ASSERT_TRUE(status.value("ok", false)) << out;
  EXPECT_EQ(status["value"]["used_bytes"], 98 * kGiB);
  EXPECT_EQ(status["value"]["cycle_start"], "Jun 01, 2025");
  {
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db);
    EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events WHERE process_name = 'april'"), 0);
    EXPECT_EQ(*db->query_int64("SELECT SUM(bytes_sent) FROM usage_events"), 98 * kGiB);
  }

  // The service's next decision run, ten minutes later.
  test::ChildProcess service({BROLT_SERVICE_BIN, "decision"},
                             test::wall_clock_at(utc(year{2025} / 6 / 30, hours(22), minutes(40))), data.dir());
  ASSERT_EQ(service.wait(seconds(120)), 0) << service.err();
  const std::string log = test::read_text(service_log_path());
  for (const char* line : {"] Billing Cycle: 2025-06-01 to 2025-07-01 ",
                           "] Quota Telemetry: used=98.00 GB / quota=100.00 GB | remaining=2.00 GB "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("LEFTOVER SURPLUS"), std::string::npos) << log;
}

// Retention deleted the live cycle by a date it believed (a clock set weeks
// ahead), then the clock was put right: the service's decision, the
// desktop's quota status and its "This cycle" count what was measured, while
// the deletion is part-way through (its last batch stopped inside a flush)
// and once it is done; "Past 7 days" never reads more than the cycle.
TEST(RetentionAcrossPrograms, EveryReaderCountsALiveCycleRetentionDeleted) {
  test::DataDirFixture data;
  set_service_log_echo(false);
  test::write_text(config_path(), R"({"quota_bytes": 107374182400, "reset_day": 1})");
  const int64_t june1 = utc(year{2025} / 6 / 1), right = utc(year{2025} / 6 / 20, hours(12), minutes(7));
  const int64_t cutoff = retention_cutoff(utc(year{2025} / 8 / 5), 1, date::locate_zone("UTC"));
  ASSERT_EQ(cutoff, utc(year{2025} / 7 / 1));
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  int64_t measured = 0, rows = 0;
  ASSERT_TRUE(db->exec("BEGIN"));
  for (int64_t t = june1; t <= right; t += 900)
    for (int p = 0; p < 3; p++) {
      const int64_t bytes = 4'366'000 + 1000 * p + (t / 900) % 101;
      add_usage(*db, fmt::format("p{}", p), bytes, t);
      measured += bytes;
      rows++;
    }
  ASSERT_TRUE(db->exec("COMMIT"));

  RetentionRun run(cutoff);
  for (const char* phase : {"part-way", "done"}) {
    SCOPED_TRACE(phase);
    // Part-way: its last batch stopped inside a flush's three rows.
    const bool part = phase[0] == 'p';
    while (part ? run.deleted() < rows / 2 || run.deleted() % 3 == 0 : run.deleted() < rows)
      ASSERT_TRUE(run.step(*db, 7));

    auto answers = test::desktop_answers(data, test::kQuotaAndTotals, right);
    ASSERT_TRUE(answers.contains(1) && answers.contains(2));
    EXPECT_EQ(answers[1]["used_bytes"], measured);
    EXPECT_EQ(answers[2]["cycle_bytes"], measured);
    EXPECT_LE(answers[2]["weekly_bytes"].get<int64_t>(), measured);

    fs::remove(service_log_path());
    test::ChildProcess service({BROLT_SERVICE_BIN, "decision"}, test::wall_clock_at(right), data.dir());
    ASSERT_EQ(service.wait(seconds(120)), 0) << service.err();
    const std::string line = fmt::format("] Quota Telemetry: used={} / quota=100.00 GB ", format_bytes(measured));
    EXPECT_NE(test::read_text(service_log_path()).find(line), std::string::npos) << line;
  }
  set_service_log_echo(true);
}

// A clock outside what the date types hold prunes nothing: a clock in 2300
// would otherwise delete every row, one wrapped to 1715 none.
TEST(RetentionStep, ClockOutsideTheDateRangePrunesNothing) {
  test::DataDirFixture data;
  set_service_log_echo(false);
  FakeClock clock(1'750'000'000);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  ASSERT_TRUE(steps.db().exec(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 1, 1000)"));
  clock.set_unix(10'413'792'000);  // 2300-01-01
  steps.retention();
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 1);
  EXPECT_NE(test::read_text(service_log_path())
                .find("[RETENTION] Data retention pruning failed: the system clock reads 10413792000 seconds"),
            std::string::npos);
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt
