// Retention under a clock that jumps far ahead: a wrong date deletes nothing
// until it is confirmed, in the service and in the desktop alike, and a true
// gap (a machine off for weeks) still lets old rows go within a day.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <fmt/format.h>

#include <memory>

#include "common/service_log.h"
#include "common/usage_retention.h"
#include "desktop/core/usage/start_maintenance.h"
#include "platform/testing/memory_registry.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
using date::year;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

int64_t utc(date::year_month_day day, hours h = hours(0)) {
  return date::sys_seconds(date::sys_days{day} + h).time_since_epoch().count();
}

// The last evening of a cycle renewing on the 1st, with two months of hourly
// rows from the start of the previous cycle: all of them a pass at that
// time keeps.
const int64_t kNow = utc(year{2025} / 6 / 30, hours(20));
const int64_t kFirstRow = utc(year{2025} / 5 / 1);
constexpr int64_t kRowBytes = 16ll << 20;

// One data folder with the fixture's usage.db and config.json.
struct Folder {
  Folder() {
    fs::create_directories(data.dir() / "data");
    test::write_text(config_path(), R"({"quota_bytes": 107374182400, "reset_day": 1})");
    auto db = open_usage_db(usage_db_fixed_path());
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec("BEGIN"));
    auto st = db->prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', ?1, 0, ?2)");
    for (int64_t t = kFirstRow; t <= kNow; t += kHour) {
      EXPECT_TRUE(st->bind_all(kRowBytes, t).run());
      st->reset();
    }
    *st = Stmt();
    EXPECT_TRUE(db->exec("COMMIT"));
  }

  // Counted through a connection of its own.
  int64_t rows() {
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db);
    return db ? db->query_int64("SELECT COUNT(*) FROM usage_events").value_or(-1) : -1;
  }

  // The usage the last decision in service.log saw.
  std::string last_decision_usage() {
    const std::string log = test::read_text(service_log_path());
    const size_t at = log.rfind("Quota Telemetry: used=");
    return at == std::string::npos ? "" : log.substr(at, log.find(" / ", at) - at);
  }

  bool logged(std::string_view line) { return test::read_text(service_log_path()).find(line) != std::string::npos; }

  test::DataDirFixture data;
};

// The service as the loop runs it, on the test's clock.
struct Service {
  explicit Service(FakeClock& clock) : steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}}) {
    started = steps.start_before_timers();
  }
  // The hourly step, then its batches between passes.
  void retention() {
    steps.retention();
    while (steps.background_step()) {}
  }
  MemoryRegistry registry;
  ServiceSteps steps;
  bool started = false;
};

constexpr const char* kDeferred = "[RETENTION] The clock reads ";
constexpr const char* kCancelled = "[RETENTION] The clock was put back; the deferred pruning is cancelled.";

// The reported fault: one loop pass or one desktop start under a clock far
// ahead, then the clock put right. Nothing goes, and the decision after it,
// in the service and in a process of its own, sees the usage it saw before.
TEST(RetentionClock, AClockAheadThenPutRightDeletesNothing) {
  set_service_log_echo(false);
  struct Case {
    const char* name;
    int64_t ahead;
  } cases[] = {
      {"20 days ahead", 20 * kDay},
      {"33 days ahead, over the renewal", 33 * kDay},
      {"a year ahead", 365 * kDay},
  };
  for (const auto& c : cases) {
    for (const std::string program : {"service", "desktop"}) {
      SCOPED_TRACE(fmt::format("{}, seen by the {}", c.name, program));
      Folder folder;
      FakeClock clock(kNow);
      Service service(clock);
      ASSERT_TRUE(service.started);
      service.retention();
      const int64_t rows = folder.rows();
      ASSERT_EQ(rows, (kNow - kFirstRow) / kHour + 1);
      // June's 717 hours of 16 MiB.
      const std::string used = folder.last_decision_usage();
      ASSERT_EQ(used, "Quota Telemetry: used=11.20 GB");

      clock.set_unix(kNow + kHour + c.ahead);
      if (program == "service")
        service.retention();
      else
        run_desktop_start_maintenance(clock);
      EXPECT_EQ(folder.rows(), rows);

      clock.set_unix(kNow + 2 * kHour);
      service.retention();
      EXPECT_EQ(folder.rows(), rows);
      service.steps.decision_engine();
      EXPECT_EQ(folder.last_decision_usage(), used);
      // Only the service writes its log.
      EXPECT_EQ(folder.logged(kDeferred), program == "service");
      EXPECT_TRUE(folder.logged(kCancelled));

      test::ChildProcess decision({BROLT_SERVICE_BIN, "decision"}, test::wall_clock_at(kNow + 3 * kHour),
                                  folder.data.dir());
      ASSERT_EQ(decision.wait(seconds(120)), 0) << decision.err();
      EXPECT_EQ(folder.last_decision_usage(), used);
    }
  }
  set_service_log_echo(true);
}

// A machine off for 40 days: the date after the gap is a jump like any
// other, so the rows it makes old go after a day of running under it, or at
// once when the kernel reports the clock synchronized. The first sighting
// may be the desktop's; the service's hourly passes then finish it.
TEST(RetentionClock, AfterATrueGapOldRowsGoWithinADay) {
  set_service_log_echo(false);
  struct Case {
    const char* first;
    bool synchronized;
    int64_t gone_after;  // hours of running under the new date
    const char* confirmed;
  } cases[] = {
      {"service", false, 24, "is confirmed: it held for a day."},
      {"desktop", false, 24, "is confirmed: it held for a day."},
      {"service", true, 0, "is confirmed: the kernel reports it synchronized."},
      {"desktop", true, 0, nullptr},  // the desktop writes no service log
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("seen first by the {}, {}", c.first, c.synchronized ? "synchronized" : "not synchronized"));
    Folder folder;
    FakeClock clock(kNow);
    {
      Service service(clock);
      ASSERT_TRUE(service.started);
      service.retention();
    }
    const int64_t rows = folder.rows();

    const int64_t back_on = kNow + 40 * kDay;
    clock.set_unix(back_on);
    clock.set_synchronized(c.synchronized);
    std::unique_ptr<Service> service;
    if (std::string(c.first) == "desktop") run_desktop_start_maintenance(clock);
    service = std::make_unique<Service>(clock);
    ASSERT_TRUE(service->started);
    std::optional<int64_t> gone_after;
    for (int64_t h = 0; h <= 30 && !gone_after; h++) {
      clock.set_unix(back_on + h * kHour);
      if (h > 0 || std::string(c.first) == "service") service->retention();
      const int64_t left = folder.rows();
      if (left == 0) {
        gone_after = h;
      } else {
        ASSERT_EQ(left, rows) << h << " h after";
      }
    }
    EXPECT_EQ(gone_after, c.gone_after);
    if (c.confirmed) { EXPECT_TRUE(folder.logged(c.confirmed)); }
  }
  set_service_log_echo(true);
}

// What one pass believes, pass by pass after a trusted pass at kNow: which
// date the cut-off is taken from, and what the pass made of the clock.
TEST(RetentionClock, ADateFarAheadIsBelievedOnlyOnceConfirmed) {
  using enum RetentionClockEvent;
  struct Pass {
    int64_t at;
    bool synchronized;
    int64_t cut_by;  // the date whose cut-off applies
    RetentionClockEvent event;
  };
  enum class Start { Kept, OlderFileWithRows, OlderFileWithoutRows, NonsenseKept };
  struct Case {
    const char* name;
    Start start;
    std::vector<Pass> passes;
  };
  const int64_t j = kNow + 45 * kDay;
  const Case cases[] = {
      {"a few days ahead is believed", Start::Kept, {{kNow + 3 * kDay, false, kNow + 3 * kDay, None}}},
      {"a clock put back is believed", Start::Kept, {{kNow - 30 * kDay, false, kNow - 30 * kDay, None}}},
      {"a jump held for a day",
       Start::Kept,
       {{j, false, kNow, JumpDeferred},
        {j + 23 * kHour, false, kNow, None},
        {j + 24 * kHour, false, j + 24 * kHour, ConfirmedHeld},
        {j + 25 * kHour, false, j + 25 * kHour, None}}},
      {"a jump put back",
       Start::Kept,
       {{j, false, kNow, JumpDeferred}, {kNow + kHour, false, kNow + kHour, JumpCancelled}}},
      {"a jump put back part way starts its day again",
       Start::Kept,
       {{j, false, kNow, JumpDeferred},
        {j - 10 * kDay, false, kNow, JumpDeferred},
        {j - 10 * kDay + 23 * kHour, false, kNow, None},
        {j - 10 * kDay + 24 * kHour, false, j - 10 * kDay + 24 * kHour, ConfirmedHeld}}},
      {"a jump that jumps again starts its day again",
       Start::Kept,
       {{j, false, kNow, JumpDeferred},
        {j + 300 * kDay, false, kNow, JumpDeferred},
        {j + 300 * kDay + 23 * kHour, false, kNow, None},
        {j + 301 * kDay, false, j + 301 * kDay, ConfirmedHeld}}},
      {"a jump the kernel reports synchronized",
       Start::Kept,
       {{j, false, kNow, JumpDeferred}, {j + kHour, true, j + kHour, ConfirmedSynchronized}}},
      {"an older file: its newest row stands for the last pass",
       Start::OlderFileWithRows,
       {{j, false, kNow, JumpDeferred}, {kNow + kHour, false, kNow + kHour, JumpCancelled}}},
      {"an older file without rows believes the clock", Start::OlderFileWithoutRows, {{j, false, j, None}}},
      {"a kept date no clock can read counts as none", Start::NonsenseKept, {{j, false, kNow, JumpDeferred}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    FakeClock clock(kNow);
    if (c.start != Start::OlderFileWithoutRows) {
      ASSERT_TRUE(db->exec(fmt::format(
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 0, {})",
          kNow)));
    }
    if (c.start == Start::Kept) {
      ASSERT_TRUE(begin_retention_pass(*db, clock, 1));
    } else {
      ASSERT_TRUE(db->exec("DROP TABLE retention_clock"));
    }
    if (c.start == Start::NonsenseKept) {
      ASSERT_TRUE(
          db->exec("CREATE TABLE retention_clock (id INTEGER PRIMARY KEY, trusted_at, jump_seen_at, jump_last_at);"
                   "INSERT INTO retention_clock VALUES (1, -9223372036854775808, 'x', 9223372036854775807);"));
    }
    for (const Pass& p : c.passes) {
      SCOPED_TRACE(fmt::format("at {} h", (p.at - kNow) / kHour));
      clock.set_unix(p.at);
      clock.set_synchronized(p.synchronized);
      auto pass = begin_retention_pass(*db, clock, 1);
      ASSERT_TRUE(pass) << pass.error();
      EXPECT_EQ(pass->cutoff, retention_cutoff(p.cut_by, 1, date::locate_zone("Etc/UTC")));
      EXPECT_EQ(pass->event, p.event);
    }
  }
}

}  // namespace
}  // namespace brolt
