// Retention under a clock that jumps far ahead: a wrong date deletes nothing
// until it is confirmed, in the service and in the desktop alike, and a true
// gap (a machine off for weeks) still lets old rows go within a day.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ranges>
#include <string_view>
#include <tuple>

#include "common/service_log.h"
#include "common/usage_retention.h"
#include "desktop/core/usage/start_maintenance.h"
#include "platform/testing/fake_clock_changes.h"
#include "platform/testing/fake_traffic_capture.h"
#include "platform/testing/memory_registry.h"
#include "service/service_loop.h"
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

// An evening of a cycle renewing on the 1st, with hourly rows from the
// start of the previous cycle: all of them a pass at that time keeps, and
// all of them a pass 25 hours later still keeps.
const int64_t kNow = utc(year{2025} / 6 / 20, hours(20));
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
  explicit Service(FakeClock& clock)
      : changes(clock),
        steps(ServiceEnv{.clock = clock,
                         .registry = registry,
                         .capture_backends = std::vector<CaptureBackend*>{},
                         .clock_changes = &changes}) {
    started = steps.start_before_timers();
  }
  // The hourly step, then its batches between passes.
  void retention() {
    steps.retention();
    while (steps.background_step()) {}
  }
  // What the loop does at its next pass when the system reports the clock
  // set.
  void noticed() {
    if (steps.clock_was_set()) retention();
  }
  MemoryRegistry registry;
  FakeClockChanges changes;
  ServiceSteps steps;
  bool started = false;
};

constexpr const char* kDeferred = "[RETENTION] The clock reads ";
constexpr const char* kPrunedDeferred = "[RETENTION] Pruning by the clock's date is deferred until it is confirmed";
constexpr const char* kCancelled = "[RETENTION] The clock was put back; the deferred pruning is cancelled.";

// A wrong date seen by the service's passes or by desktop starts, in the
// sequences that attack the guard, then the clock put right. Nothing goes,
// and the decision after it, in the service and in a process of its own,
// sees the usage it saw before.
TEST(RetentionClock, AClockAheadThenPutRightDeletesNothing) {
  set_service_log_echo(false);
  // What happens to the machine between two passes: its clock set, time
  // running (suspended or not), or a power-off of a given length.
  struct Step {
    enum { Set, Run, Off, Stop } what;
    int64_t by;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> between;  // before each pass under the wrong date
    // The clock's row as the previous version left it, on a machine that
    // has been up a month.
    bool older_table = false;
  };
  // Hourly passes over `hours` of running.
  auto hourly = [](int hours) { return std::vector<std::vector<Step>>(hours, {{Step::Run, kHour}}); };
  // Set ahead an hour into a boot, then used 8 hours a day with the nights
  // off, never synchronized.
  auto working_days = [&](int64_t ahead, int days) {
    std::vector<std::vector<Step>> passes = {{{Step::Run, kHour}, {Step::Set, ahead}}};
    for (auto& p : hourly(7)) passes.push_back(p);
    for (int d = 0; d < days; d++) {
      passes.push_back({{Step::Off, 16 * kHour}});
      for (auto& p : hourly(8)) passes.push_back(p);
    }
    return passes;
  };
  const std::vector<Case> cases = {
      {"20 days ahead", {{{Step::Set, 20 * kDay}}}},
      {"33 days ahead, over the renewal", {{{Step::Set, 33 * kDay}}}},
      {"a year ahead", {{{Step::Set, 365 * kDay}}}},
      {"50 days ahead, then off for 25 hours", {{{Step::Set, 50 * kDay}}, {{Step::Off, 25 * kHour}}}},
      {"50 days ahead, then suspended for 25 hours", {{{Step::Set, 50 * kDay}}, {{Step::Run, 25 * kHour}}}},
      {"45 days ahead, an hour later 47", {{{Step::Set, 45 * kDay}}, {{Step::Run, kHour}, {Step::Set, 2 * kDay}}}},
      {"45 days ahead for a day, a pass an hour",
       [&] {
         std::vector<std::vector<Step>> passes = {{{Step::Set, 45 * kDay}}};
         for (auto& p : hourly(24)) passes.push_back(p);
         return passes;
       }()},
      {"45 days ahead, passes a day apart", {{{Step::Set, 45 * kDay}}, {{Step::Run, 24 * kHour}}}},
      {"45 days ahead an hour into a boot, then four days of 8 hours", working_days(45 * kDay, 4)},
      {"400 days ahead an hour into a boot, then four days of 8 hours", working_days(400 * kDay, 4)},
      {"an older version's table on a machine up a month, 45 days ahead, then four days of 8 hours",
       working_days(45 * kDay, 4), true},
      {"a pass, 45 days ahead 30 minutes later, the stop, a boot 14 hours later, then four days of 8 hours",
       [&] {
         std::vector<std::vector<Step>> passes = {{{Step::Run, 30 * 60},
                                                   {Step::Set, 45 * kDay},
                                                   {Step::Run, 10 * 60},
                                                   {Step::Stop, 0},
                                                   {Step::Off, 14 * kHour}}};
         for (int d = 0; d < 4; d++) {
           if (d > 0) passes.push_back({{Step::Stop, 0}, {Step::Off, 16 * kHour}});
           for (auto& p : hourly(8)) passes.push_back(p);
         }
         return passes;
       }()},
      {"62 days ahead, first seen 30 hours into a boot, passes 10 s apart, then a day",
       [&] {
         std::vector<std::vector<Step>> passes = {{{Step::Off, kHour}, {Step::Run, 30 * kHour}, {Step::Set, 62 * kDay}},
                                                  {{Step::Run, 10}}};
         for (auto& p : hourly(24)) passes.push_back(p);
         return passes;
       }()},
  };
  for (const auto& c : cases) {
    for (const std::string program : {"service", "desktop"}) {
      SCOPED_TRACE(fmt::format("{}, seen by the {}", c.name, program));
      Folder folder;
      FakeClock clock(c.older_table ? kNow - 30 * kDay : kNow);
      if (c.older_table) clock.advance(seconds(30 * kDay));
      int64_t truth = kNow;  // what the date really is
      auto service = std::make_unique<Service>(clock);
      ASSERT_TRUE(service->started);
      service->retention();
      if (c.older_table) {
        auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(
            fmt::format("DROP TABLE retention_clock; CREATE TABLE retention_clock (id INTEGER PRIMARY KEY CHECK (id = "
                        "1), trusted_at INTEGER NOT NULL, jump_seen_at INTEGER, jump_last_at INTEGER, jump_held "
                        "INTEGER, boot_id TEXT, boot_at INTEGER); INSERT INTO retention_clock (id, trusted_at) "
                        "VALUES (1, {});",
                        kNow)));
      }
      const int64_t rows = folder.rows();
      ASSERT_EQ(rows, (kNow - kFirstRow) / kHour + 1);
      const std::string used = folder.last_decision_usage();
      ASSERT_EQ(used, "Quota Telemetry: used=7.45 GB");  // June's 477 hours of 16 MiB

      for (const auto& steps : c.between) {
        for (const Step& step : steps) {
          const int64_t wall = clock.raw_unix_secs();
          if (step.what == Step::Set) {
            clock.set_unix(wall + step.by);
            // The running service takes the setting at once; the desktop's
            // case has it seen by the desktop's passes alone.
            if (program == "service") service->noticed();
          } else if (step.what == Step::Stop) {
            EXPECT_TRUE(service->steps.shutdown());
          } else if (step.what == Step::Run) {
            clock.advance(seconds(step.by));
            truth += step.by;
          } else {
            service.reset();  // the loop ends with the machine
            clock.set_unix(wall + step.by);
            clock.reboot();
            truth += step.by;
            service = std::make_unique<Service>(clock);
            ASSERT_TRUE(service->started);
          }
        }
        if (program == "service")
          service->retention();
        else
          run_desktop_start_maintenance(clock);
        EXPECT_EQ(folder.rows(), rows);
      }

      clock.advance(seconds(kHour));
      clock.set_unix(truth + kHour);
      service->retention();
      EXPECT_EQ(folder.rows(), rows);
      service->steps.decision_engine();
      EXPECT_EQ(folder.last_decision_usage(), used);
      // Only the service writes its log, at its passes (its stop's too).
      // After a power-off the date put right keeps the night in doubt:
      // pruning stays deferred.
      const auto any_step = [&](auto what) {
        return std::ranges::any_of(c.between, [&](const auto& steps) {
          return std::ranges::any_of(steps, [&](auto s) { return s.what == what; });
        });
      };
      const bool was_off = any_step(Step::Off);
      EXPECT_EQ(folder.logged(kDeferred), program == "service" || any_step(Step::Stop));
      EXPECT_EQ(folder.logged(kPrunedDeferred), program == "service" || was_off);
      EXPECT_EQ(folder.logged(kCancelled), !was_off);

      test::ChildProcess decision({BROLT_SERVICE_BIN, "decision"}, test::wall_clock_at(truth + 2 * kHour),
                                  folder.data.dir());
      ASSERT_EQ(decision.wait(seconds(120)), 0) << decision.err();
      EXPECT_EQ(folder.last_decision_usage(), used);
    }
  }
  set_service_log_echo(true);
}

// A machine off for 40 days: the date after the gap is believed once it has
// run a day, or at once when the kernel reports the clock synchronized, and
// the old rows go then. The first sighting may be the desktop's; the
// service's hourly passes then finish it.
TEST(RetentionClock, AfterATrueGapOldRowsGoWithinADay) {
  set_service_log_echo(false);
  struct Case {
    const char* first;
    bool synchronized;
    int64_t gone_after;  // hours of running under the new date
    const char* confirmed;
  } cases[] = {
      {"service", false, 24, "is confirmed: it ran a day since a boot."},
      {"desktop", false, 24, "is confirmed: it ran a day since a boot."},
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
    // Back on at the end of July: May goes, June is the previous cycle.
    const int64_t may = 31 * 24;

    clock.set_unix(kNow + 40 * kDay);
    clock.reboot();
    clock.set_synchronized(c.synchronized);
    if (std::string(c.first) == "desktop") run_desktop_start_maintenance(clock);
    Service service(clock);
    ASSERT_TRUE(service.started);
    std::optional<int64_t> gone_after;
    for (int64_t h = 0; h <= 30 && !gone_after; h++) {
      if (h > 0) clock.advance(seconds(kHour));
      if (h > 0 || std::string(c.first) == "service") service.retention();
      const int64_t left = folder.rows();
      if (left == rows - may) {
        gone_after = h;
      } else {
        ASSERT_EQ(left, rows) << h << " h after";
      }
    }
    EXPECT_EQ(gone_after, c.gone_after);
    // The service says what it deleted; the desktop deletes without a word.
    if (c.confirmed) {
      EXPECT_TRUE(folder.logged(c.confirmed));
      EXPECT_TRUE(folder.logged("[RETENTION] Pruned SQLite records older than 14 days."));
      EXPECT_TRUE(
          folder.logged(fmt::format("[RETENTION] {} rows recorded before 2025-06-01 00:00 UTC were deleted.", may)));
    }
  }
  set_service_log_echo(true);
}

// What each pass believes, after a trusted pass at kNow: which date its
// cut-off is taken from, and what it made of the clock.
TEST(RetentionClock, ADateIsBelievedByTheTimeThatRan) {
  using enum RetentionClockEvent;
  struct Step {
    enum { Pass, Set, Run, Off, Sync, Store } what;
    int64_t value = 0;   // Set: a date; Run, Off: a length; Sync: on or off
    int64_t cut_by = 0;  // Pass: the date whose cut-off applies
    std::vector<RetentionClockEvent> events = {};
    std::string sql = {};  // Store: what another program writes into the table
  };
  auto pass = [](int64_t cut_by, auto... events) {
    return Step{Step::Pass, 0, cut_by, std::vector<RetentionClockEvent>{events...}};
  };
  auto set = [](int64_t at) { return Step{Step::Set, at}; };
  auto run = [](int64_t d) { return Step{Step::Run, d}; };
  auto off = [](int64_t d) { return Step{Step::Off, d}; };
  enum class Start {
    Kept,
    OlderTable,
    NoTable,
    NoTableNoRows,
    StoredNonsense,
    SeenAtZero,
    BootAhead,
    PreviousJump,
    OddKind,
    LongCount,
    StoredDoubts
  };
  struct Case {
    std::string name;
    Start start;
    std::vector<Step> steps;
    // StoredDoubts: what the list of doubts holds after a 45-day step.
    std::string stored = {};
  };
  const int64_t j = kNow + 45 * kDay;
  const int64_t p = kNow + 7 * kDay;  // the first date seen, proven by a week of running
  // Three hours of running every five days, never synchronized: each
  // power-off is doubted, and believed once it has run a day of its own.
  std::vector<Step> now_and_then;
  std::vector<std::pair<int64_t, int64_t>> offs;  // (seen at the running time, length)
  for (int64_t r = 1, wall = kNow, ran = 0; r <= 11; r++) {
    now_and_then.push_back(off(5 * kDay - 3 * kHour));
    wall += 5 * kDay - 3 * kHour;
    offs.emplace_back(ran, 5 * kDay - 3 * kHour);
    for (int h = 0; h <= 3; h++) {
      if (h > 0) {
        now_and_then.push_back(run(kHour));
        wall += kHour;
        ran += kHour;
      }
      int64_t doubted = 0;
      const size_t before = offs.size();
      std::erase_if(offs, [&](auto o) { return ran - o.first >= kDay; });
      for (auto [seen, length] : offs) doubted += length;
      Step p = pass(wall - doubted);
      if (h == 0) p.events.push_back(JumpDeferred);
      if (offs.size() < before) p.events.push_back(ConfirmedHeld);
      now_and_then.push_back(p);
    }
  }
  std::vector<Case> cases = {
      {"a clock put back is believed at once", Start::Kept, {set(kNow - 30 * kDay), pass(kNow - 30 * kDay)}},
      {"within a boot, the date moves with the time that ran", Start::Kept, {run(5 * kHour), pass(kNow + 5 * kHour)}},
      {"a date set within a boot is believed after a week under it",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(24 * kHour), pass(kNow + 24 * kHour), run(6 * kDay - kHour),
        pass(kNow + 7 * kDay - kHour), run(kHour), pass(j + 7 * kDay, ConfirmedStepHeld)}},
      {"a second step starts again",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(kHour), set(j + 2 * kDay + kHour), pass(kNow + kHour, JumpDeferred)}},
      {"a jump put back",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(kHour), set(kNow + kHour), pass(kNow + kHour, JumpCancelled)}},
      {"a jump the kernel reports synchronized",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), Step{Step::Sync, 1}, pass(j, ConfirmedSynchronized)}},
      {"a date set within a boot, then off a day: the day off is believed after a day, the step after a week",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), off(25 * kHour), pass(kNow, JumpDeferred), run(24 * kHour),
        pass(kNow + 49 * kHour, ConfirmedHeld), off(kHour), pass(kNow + 49 * kHour, JumpDeferred), run(6 * kDay),
        pass(j + 7 * kDay + 26 * kHour, ConfirmedHeld, ConfirmedStepHeld)}},
      {"a date set within a boot, then put back after a boot",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), off(10 * kHour), pass(kNow, JumpDeferred), run(kHour), set(kNow + kHour),
        pass(kNow + kHour, JumpCancelled)}},
      {"a true gap of 40 days runs a day; a later power-off runs a day of its own",
       Start::Kept,
       {off(40 * kDay), pass(kNow, JumpDeferred), run(12 * kHour), pass(kNow + 12 * kHour), off(3 * kDay),
        pass(kNow + 12 * kHour, JumpDeferred), run(12 * kHour), pass(kNow + 40 * kDay + 24 * kHour, ConfirmedHeld),
        run(12 * kHour), pass(kNow + 43 * kDay + 36 * kHour, ConfirmedHeld)}},
      {"a date met at a power-on waits a day of its own, whatever an earlier power-off ran",
       Start::Kept,
       {off(16 * kHour), pass(kNow, JumpDeferred), run(16 * kHour), pass(kNow + 16 * kHour), off(16 * kHour),
        set(kNow + 48 * kHour + 45 * kDay), pass(kNow + 16 * kHour, JumpDeferred), run(8 * kHour),
        pass(kNow + 40 * kHour, ConfirmedHeld), run(15 * kHour), pass(kNow + 55 * kHour), run(kHour),
        pass(kNow + 72 * kHour + 45 * kDay, ConfirmedHeld)}},
      {"a true gap, then a step within the boot: the gap after a day of running, the step after a week",
       Start::Kept,
       {off(40 * kDay), pass(kNow, JumpDeferred), run(12 * kHour), set(kNow + 43 * kDay),
        pass(kNow + 12 * kHour, JumpDeferred), run(24 * kHour), pass(kNow + 40 * kDay + 36 * kHour, ConfirmedHeld),
        off(kHour), pass(kNow + 40 * kDay + 36 * kHour, JumpDeferred), run(24 * kHour),
        pass(kNow + 40 * kDay + 61 * kHour, ConfirmedHeld), run(5 * kDay),
        pass(kNow + 43 * kDay + 49 * kHour + 5 * kDay, ConfirmedStepHeld)}},
      {"a true gap, then a boot that ran 30 hours unseen and a date further on: set while it ran",
       Start::Kept,
       {off(40 * kDay), pass(kNow, JumpDeferred), run(12 * kHour), pass(kNow + 12 * kHour), off(kHour), run(30 * kHour),
        set(kNow + 300 * kDay), pass(kNow + 40 * kDay + 42 * kHour, JumpDeferred, ConfirmedHeld), run(kDay),
        pass(kNow + 40 * kDay + 66 * kHour)}},
      {"a true gap, then a quick reboot whose first pass is late: its count goes on",
       Start::Kept,
       {off(40 * kDay), pass(kNow, JumpDeferred), run(12 * kHour), pass(kNow + 12 * kHour), off(0), run(11 * kHour),
        pass(kNow + 23 * kHour), run(kHour), pass(kNow + 40 * kDay + 24 * kHour, ConfirmedHeld)}},
      {"a short power-off: the trusted date passes its first sighting and its count goes on",
       Start::Kept,
       {off(10 * kHour), pass(kNow, JumpDeferred), run(12 * kHour), pass(kNow + 12 * kHour), run(12 * kHour),
        pass(kNow + 34 * kHour, ConfirmedHeld)}},
      {"a date first seen 30 hours into a boot: set while it ran",
       Start::Kept,
       {off(kHour), run(30 * kHour), set(kNow + 62 * kDay), pass(kNow + 30 * kHour, JumpDeferred), run(10),
        pass(kNow + 30 * kHour + 10), run(kDay), pass(kNow + 54 * kHour + 10)}},
      {"a true gap put back across a boot keeps what it ran",
       Start::Kept,
       {off(40 * kDay), pass(kNow, JumpDeferred), run(20 * kHour), pass(kNow + 20 * kHour), off(0),
        set(kNow + 30 * kDay), pass(kNow + 20 * kHour), run(4 * kHour),
        pass(kNow + 30 * kDay + 4 * kHour, ConfirmedHeld)}},
      {"a true gap, synchronized at once",
       Start::Kept,
       {off(40 * kDay), Step{Step::Sync, 1}, pass(kNow + 40 * kDay, ConfirmedSynchronized)}},
      {"three hours every five days", Start::Kept, now_and_then},
      {"an older version's table: its date stands, and nothing is known to have run since",
       Start::OlderTable,
       {run(kHour), pass(kNow, JumpDeferred), run(kHour), pass(kNow + kHour), set(j),
        pass(kNow + kHour, JumpDeferred)}},
      {"an older file: its newest row stands for the last pass",
       Start::NoTable,
       {set(j), pass(kNow, JumpDeferred), set(kNow), pass(kNow, JumpCancelled)}},
      {"an older file without rows believes the clock", Start::NoTableNoRows, {set(j), pass(j)}},
      {"an older version's table on a machine up for a month: that month is not taken as time since its pass",
       Start::OlderTable,
       {run(30 * kDay), set(j), pass(kNow, JumpDeferred), run(kHour), pass(kNow + kHour)}},
      {"an older version's table, the clock ahead: a week under it, over a boot",
       Start::OlderTable,
       {set(j), pass(kNow, JumpDeferred), run(25 * kHour), pass(kNow + 25 * kHour), off(kHour),
        pass(kNow + 25 * kHour, JumpDeferred), run(24 * kHour), pass(kNow + 50 * kHour, ConfirmedHeld),
        run(7 * kDay - 49 * kHour), pass(j + 7 * kDay + kHour, ConfirmedStepHeld)}},
      {"a jump met at a boot, kept by the previous version: doubted the longer way",
       Start::PreviousJump,
       {run(kDay), pass(kNow + kDay), run(6 * kDay), pass(j + 7 * kDay, ConfirmedStepHeld)}},
      {"a stored jump of another kind is doubted the longer way",
       Start::OddKind,
       {run(kDay), pass(kNow + kDay), run(6 * kDay), pass(j + 7 * kDay, ConfirmedStepHeld)}},
      {"a stored count longer than the jump's own dates is cut to them",
       Start::LongCount,
       {run(kHour), pass(kNow + kHour), run(23 * kHour), pass(j + kDay, ConfirmedHeld)}},
      {"a kept boot time ahead of this boot's is none",
       Start::BootAhead,
       {run(30 * kDay), pass(kNow, JumpDeferred), run(kDay), pass(kNow + kDay)}},
      {"stored text, a blob or a date no clock reads count as none: the newest row stands",
       Start::StoredNonsense,
       {run(kHour), pass(kNow, JumpDeferred), run(kHour), pass(kNow + kHour)}},
      {"a jump first seen at 0 is none", Start::SeenAtZero, {run(kHour), pass(kNow, JumpDeferred)}},
      {"a wrong date behind, put right: the date proven comes back at once",
       Start::Kept,
       {run(7 * kDay), pass(p), set(p - 365 * kDay), pass(p - 365 * kDay), run(2 * kHour), set(p + 2 * kHour),
        pass(p + 2 * kHour), run(kHour), set(p + 3 * kHour + 45 * kDay), pass(p + 3 * kHour, JumpDeferred)}},
      {"a wrong date behind, then a date past the one proven: only the part past it is doubted",
       Start::Kept,
       {run(7 * kDay), pass(p), set(p - 365 * kDay), pass(p - 365 * kDay), run(kHour), set(p + kHour + 45 * kDay),
        pass(p + kHour, JumpDeferred)}},
      {"a wrong date behind for a whole day, put right: the put-back is believed, the date proven doubted anew",
       Start::Kept,
       {run(7 * kDay), pass(p), set(p - 365 * kDay), pass(p - 365 * kDay), run(kDay), set(p + kDay),
        pass(p - 364 * kDay, JumpDeferred), run(7 * kDay), pass(p + 8 * kDay, ConfirmedStepHeld)}},
      {"a wrong date behind, 3 hours before a boot and 3 after: the put-back is believed",
       Start::Kept,
       {run(7 * kDay), pass(p), set(p - 365 * kDay), pass(p - 365 * kDay), run(3 * kHour),
        pass(p - 365 * kDay + 3 * kHour), off(16 * kHour), pass(p - 365 * kDay + 19 * kHour), run(3 * kHour),
        set(p + 22 * kHour), pass(p - 365 * kDay + 22 * kHour, JumpDeferred)}},
      {"a power-on 45 days ahead believed after its day, put right: 17 days later 30 days ahead is doubted",
       Start::Kept,
       {run(7 * kDay), pass(p), off(16 * kHour), set(p + 16 * kHour + 45 * kDay), pass(p, JumpDeferred), run(kDay),
        pass(p + 40 * kHour + 45 * kDay, ConfirmedHeld), set(p + 40 * kHour), pass(p + 40 * kHour), run(17 * kDay),
        set(p + 40 * kHour + 47 * kDay), pass(p + 40 * kHour + 17 * kDay, JumpDeferred), run(3 * kHour),
        set(p + 43 * kHour + 17 * kDay), pass(p + 43 * kHour + 17 * kDay, JumpCancelled)}},
      {"a first date a year ahead, proven by its week, put right: 40 days later 30 days ahead is doubted",
       Start::NoTableNoRows,
       {set(kNow + 365 * kDay), pass(kNow + 365 * kDay), run(25 * kDay), pass(kNow + 390 * kDay), set(kNow + 25 * kDay),
        pass(kNow + 25 * kDay), run(40 * kDay), set(kNow + 95 * kDay), pass(kNow + 65 * kDay, JumpDeferred)}},
      {"the first date ever seen, put back, then up to it again: doubted with the count it had",
       Start::Kept,
       {run(2 * kHour), pass(kNow + 2 * kHour), set(kNow - 365 * kDay), pass(kNow - 365 * kDay), run(kHour),
        set(kNow + 3 * kHour), pass(kNow - 365 * kDay + kHour, JumpDeferred), run(6 * kDay),
        pass(kNow - 365 * kDay + kHour + 6 * kDay), run(22 * kHour), pass(kNow + 7 * kDay + kHour, ConfirmedStepHeld)}},
      {"a date the kernel reported synchronized, put back by hand: a later date up to it is doubted",
       Start::Kept,
       {run(7 * kDay), pass(p), set(p + 45 * kDay), Step{Step::Sync, 1}, pass(p + 45 * kDay, ConfirmedSynchronized),
        Step{Step::Sync, 0}, run(kHour), set(p + kHour), pass(p + kHour), run(kHour), set(p + 45 * kDay + 2 * kHour),
        pass(p + 2 * kHour, JumpDeferred)}},
      {"a clock reading far behind at a boot, set right minutes later, keeps every count",
       Start::Kept,
       {run(7 * kDay), pass(p), set(p + 45 * kDay), pass(p, JumpDeferred), run(3 * kDay), pass(p + 3 * kDay),
        off(16 * kHour), set(utc(year{2000} / 1 / 1)), pass(utc(year{2000} / 1 / 1), JumpCancelled), run(5 * 60),
        set(p + 45 * kDay + 3 * kDay + 16 * kHour + 5 * 60), pass(p + 3 * kDay + 5 * 60, JumpDeferred), run(4 * kDay),
        pass(p + 45 * kDay + 7 * kDay + 5 * 60, ConfirmedStepHeld)}},
      {"a clock put back and set ahead again within 6 hours keeps the count, which stood still meanwhile",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(3 * kDay), set(kNow + 3 * kDay), pass(kNow + 3 * kDay, JumpCancelled),
        run(kHour), set(j + 3 * kDay + kHour), pass(kNow + 3 * kDay + kHour, JumpDeferred), run(4 * kDay - kHour),
        pass(kNow + 7 * kDay), run(kHour), pass(j + 7 * kDay + kHour, ConfirmedStepHeld)}},
      {"a put-back that stood 6 hours is believed: the same date again is doubted anew",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(3 * kDay), set(kNow + 3 * kDay), pass(kNow + 3 * kDay, JumpCancelled),
        run(6 * kHour), pass(kNow + 3 * kDay + 6 * kHour), run(kHour), set(j + 3 * kDay + 7 * kHour),
        pass(kNow + 3 * kDay + 7 * kHour, JumpDeferred), run(4 * kDay), pass(kNow + 7 * kDay + 7 * kHour)}},
      {"a setting put back first, a power-off after it keeps its count",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(kHour), off(16 * kHour), pass(kNow, JumpDeferred), run(10 * kHour),
        set(kNow + 27 * kHour), pass(kNow + 10 * kHour), run(14 * kHour), pass(kNow + 41 * kHour, ConfirmedHeld)}},
      {"a clock put back a little keeps the count",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(6 * kDay), set(j + 6 * kDay - 180), pass(kNow + 6 * kDay), run(kDay),
        pass(j + 7 * kDay - 180, ConfirmedStepHeld)}},
      {"a clock put back by much is a setting of its own: what stays ahead starts over",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(6 * kDay), set(kNow + 26 * kDay), pass(kNow + 6 * kDay, JumpDeferred),
        run(kDay), pass(kNow + 7 * kDay), run(6 * kDay), pass(kNow + 33 * kDay, ConfirmedStepHeld)}},
      {"two steps a day apart: each is believed after its own week",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(kDay), set(j + 11 * kDay), pass(kNow + kDay, JumpDeferred), run(6 * kDay),
        pass(j + 7 * kDay, ConfirmedStepHeld), run(kDay), pass(j + 18 * kDay, ConfirmedStepHeld)}},
      {"two steps within one span share the later count",
       Start::Kept,
       {set(j), pass(kNow, JumpDeferred), run(5 * kHour), set(j + 6 * kDay), pass(kNow + 5 * kHour, JumpDeferred),
        run(7 * kDay - 5 * kHour), pass(kNow + 7 * kDay), run(5 * kHour),
        pass(j + 6 * kDay + 7 * kDay, ConfirmedStepHeld)}},
      {"a right clock whose boots are first seen late: each night is doubted, none starts the count over",
       Start::Kept,
       {off(16 * kHour), run(15 * 60), pass(kNow + 15 * 60, JumpDeferred), run(8 * kHour),
        pass(kNow + 8 * kHour + 15 * 60), off(16 * kHour), run(15 * 60), pass(kNow + 8 * kHour + 30 * 60, JumpDeferred),
        run(7 * kDay - 8 * kHour - 15 * 60), pass(kNow + 7 * kDay + 16 * kHour + 15 * 60, ConfirmedStepHeld)}},
      {"an earlier boot of unknown length counts only this boot's time",
       Start::Kept,
       {off(2 * kDay), run(5 * kHour), pass(kNow + 5 * kHour, JumpDeferred), run(kHour), pass(kNow + 6 * kHour)}},
  };
  // A list of doubts that cannot be read doubts the whole advance anew.
  std::string too_many;
  for (size_t i = 0; i <= kRetentionMaxDoubts; i++) too_many += i == 0 ? "60,0,s" : ";60,0,s";
  for (const auto& [what, stored] :
       std::vector<std::pair<std::string, std::string>>{{"text", "x"},
                                                        {"a kind no version writes", "3888000,0,q"},
                                                        {"a negative amount", "-5,0,s"},
                                                        {"an empty item", "3888000,0,s;;"},
                                                        {"too many items", too_many}}) {
    cases.push_back(
        {.name = "a stored list of doubts that cannot be read: " + what,
         .start = Start::StoredDoubts,
         .steps = {run(6 * kDay), pass(kNow + 6 * kDay, JumpDeferred), run(kDay + kHour), pass(kNow + 7 * kDay + kHour),
                   run(6 * kDay), pass(j + 13 * kDay + kHour, ConfirmedStepHeld)},
         .stored = stored});
  }
  // When the clock fell behind the date proven is kept with it; kept as
  // anything a pass would not write, the put-back is believed.
  for (const auto& [what, since] :
       std::vector<std::pair<std::string, std::string>>{{"none, as the previous version writes", "NULL"},
                                                        {"text", "'x'"},
                                                        {"a blob", "X'00'"},
                                                        {"negative", "-1"},
                                                        {"past the running total", "ran_total + 1"}}) {
    cases.push_back({.name = "when the clock fell behind, stored as " + what + ": the put-back is believed",
                     .start = Start::Kept,
                     .steps = {run(7 * kDay), pass(p), set(p - 365 * kDay), pass(p - 365 * kDay),
                               Step{.what = Step::Store, .sql = "UPDATE retention_clock SET ceiling_since = " + since},
                               run(kHour), set(p + kHour), pass(p - 365 * kDay + kHour, JumpDeferred)}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    FakeClock clock(kNow);
    if (c.start != Start::NoTableNoRows) {
      ASSERT_TRUE(db->exec(fmt::format(
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('p', 1, 0, {})",
          kNow)));
    }
    if (c.start == Start::Kept || c.start == Start::BootAhead || c.start == Start::PreviousJump ||
        c.start == Start::OddKind || c.start == Start::LongCount || c.start == Start::StoredDoubts) {
      ASSERT_TRUE(begin_retention_pass(*db, clock, 1));
      if (c.start == Start::StoredDoubts) {
        clock.set_unix(j);
        ASSERT_TRUE(begin_retention_pass(*db, clock, 1));
        auto st = db->prepare("UPDATE retention_clock SET doubts = ?1");
        ASSERT_TRUE(st && st->bind_all(c.stored).run());
      }
      if (c.start == Start::BootAhead) {
        ASSERT_TRUE(db->exec(fmt::format("UPDATE retention_clock SET boot_at = boot_at + {}", 40 * kDay)));
      }
      // A jump at j, held since a boot, as a row without its kind (the
      // previous version's) or with a kind no version writes.
      if (c.start == Start::PreviousJump || c.start == Start::OddKind || c.start == Start::LongCount) {
        clock.set_unix(j);
        ASSERT_TRUE(db->exec(fmt::format(
            "UPDATE retention_clock SET jump_seen_at = {0}, jump_last_at = {0}, jump_held = {1}, jump_stepped = {2}, "
            "ceiling_at = NULL, ran_total = NULL, doubts = NULL",
            j, c.start == Start::LongCount ? 30 * kDay : 0,
            c.start == Start::OddKind     ? "X'00'"
            : c.start == Start::LongCount ? "0"
                                          : "NULL")));
      }
    } else {
      ASSERT_TRUE(db->exec("DROP TABLE retention_clock"));
    }
    if (c.start == Start::OlderTable) {
      ASSERT_TRUE(db->exec(fmt::format(
          "CREATE TABLE retention_clock (id INTEGER PRIMARY KEY CHECK (id = 1), trusted_at INTEGER NOT NULL, "
          "jump_seen_at INTEGER, jump_last_at INTEGER); INSERT INTO retention_clock VALUES (1, {}, NULL, NULL);",
          kNow)));
    }
    if (c.start == Start::StoredNonsense) {
      ASSERT_TRUE(
          db->exec("CREATE TABLE retention_clock (id INTEGER PRIMARY KEY, trusted_at, jump_seen_at, jump_last_at, "
                   "jump_held, boot_id, boot_at);"
                   "INSERT INTO retention_clock VALUES (1, '', X'00', 9223372036854775807, 'x', X'0102', -5);"));
    }
    if (c.start == Start::SeenAtZero) {
      ASSERT_TRUE(db->exec(
          fmt::format("CREATE TABLE retention_clock (id INTEGER PRIMARY KEY, trusted_at, jump_seen_at, jump_last_at, "
                      "jump_held, boot_id, boot_at);"
                      "INSERT INTO retention_clock VALUES (1, {0}, 0, {1}, {2}, NULL, NULL);",
                      kNow, j, 2 * kDay)));
    }
    int n = 0;
    for (const Step& s : c.steps) {
      switch (s.what) {
        case Step::Set: clock.set_unix(s.value); break;
        case Step::Run: clock.advance(seconds(s.value)); break;
        case Step::Off:
          clock.set_unix(clock.raw_unix_secs() + s.value);
          clock.reboot();
          break;
        case Step::Sync: clock.set_synchronized(s.value != 0); break;
        case Step::Store: ASSERT_TRUE(db->exec(s.sql)); break;
        case Step::Pass: {
          SCOPED_TRACE(fmt::format("pass {}, {} h past kNow", ++n, (clock.raw_unix_secs() - kNow) / kHour));
          auto got = begin_retention_pass(*db, clock, 1);
          ASSERT_TRUE(got) << got.error();
          EXPECT_EQ(got->trusted_at, s.cut_by);
          EXPECT_EQ(got->cutoff, retention_cutoff(s.cut_by, 1, date::locate_zone("Etc/UTC")));
          EXPECT_EQ(got->events(), s.events);
          break;
        }
      }
    }
  }
}

// The prune-retention verb says what its pass did: the rows it deleted, or
// that it kept them by the last trusted date.
TEST(RetentionClock, TheVerbSaysWhatThePassDid) {
  Folder folder;
  FakeClock clock(kNow);
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  const int64_t rows = folder.rows();
  auto lines = prune_retention(*db, clock, 1);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines,
            (std::vector<std::string>{"[RETENTION] Pruned SQLite records older than 14 days successfully.",
                                      "[RETENTION] 0 rows recorded before 2025-05-01 00:00 UTC were deleted."}));
  clock.set_unix(kNow + 50 * kDay);
  lines = prune_retention(*db, clock, 1);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "[RETENTION] Pruning by the clock's date is deferred until it is confirmed; by the last "
                        "trusted date (2025-06-20 20:00 UTC) 0 rows recorded before 2025-05-01 00:00 UTC were "
                        "deleted."}));
  clock.set_synchronized(true);
  lines = prune_retention(*db, clock, 1);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(lines->back(), fmt::format("[RETENTION] {} rows recorded before 2025-07-01 00:00 UTC were deleted.", rows));
  EXPECT_EQ(folder.rows(), 0);
}

}  // namespace
}  // namespace brolt

namespace brolt {
namespace {

// The loop's retention alone, through the service's real steps: the other
// steps have no part in when the clock is looked at.
class RetentionLoopSteps final : public LoopSteps {
 public:
  explicit RetentionLoopSteps(ServiceSteps& steps) : steps_(steps) {}
  bool start_before_timers() override { return steps_.start_before_timers(); }
  void retention() override {
    steps_.retention();
    retentions++;
  }
  bool clock_was_set() override { return steps_.clock_was_set(); }
  bool background_step() override { return steps_.background_step(); }
  bool shutdown() override { return steps_.shutdown(); }
  int retentions = 0;

 private:
  ServiceSteps& steps_;
};

// What is in doubt, as another program reads the table: each doubted
// amount with its kind ("3888000 s" for 45 days set while running).
std::string stored_doubts() {
  auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
  if (!db) return "no database";
  auto st = db->prepare("SELECT doubts FROM retention_clock WHERE id = 1;");
  if (!st) return st.error();
  auto row = st->step();
  if (!row || !*row) return "no row";
  std::string out;
  const std::string text = st->col_text(0);
  for (const auto item : std::views::split(std::string_view(text).substr(2), ';')) {
    std::vector<std::string> f;
    for (const auto field : std::views::split(item, ',')) f.emplace_back(field.begin(), field.end());
    if (f.size() == 5 && f[4] == "d") out += fmt::format("{}{} {}", out.empty() ? "" : ";", f[0], f[3]);
  }
  return out;
}

// The loop's retention on the test's clock, the system reporting each
// setting of it, a pass a second.
struct LoopOnTestClock {
  FakeClock clock{kNow};
  MemoryRegistry registry;
  FakeClockChanges changes{clock};
  ServiceSteps real{ServiceEnv{.clock = clock,
                               .registry = registry,
                               .capture_backends = std::vector<CaptureBackend*>{},
                               .clock_changes = &changes}};
  RetentionLoopSteps steps{real};
  ServiceLoop loop{clock, steps};

  std::tuple<FakeClock&, ServiceLoop&, RetentionLoopSteps&> parts() { return {clock, loop, steps}; }
  void tick(int64_t secs) {
    for (int64_t i = 0; i < secs; i++) {
      clock.advance(seconds(1));
      loop.pass();
    }
  }
};

// The clock set while the loop runs is taken at the next pass, not at the
// next hourly retention, and one set just before the stop by the stop
// itself: either is then known to have been set while the machine ran.
TEST(RetentionClock, TheLoopTakesASettingAsItHappensAndAtItsStop) {
  set_service_log_echo(false);
  Folder folder;
  LoopOnTestClock rig;
  auto [clock, loop, steps] = rig.parts();
  auto tick = [&](int64_t secs) { rig.tick(secs); };
  ASSERT_TRUE(loop.start());
  tick(1);
  ASSERT_EQ(steps.retentions, 1);
  tick(30 * 60);
  EXPECT_EQ(stored_doubts(), "");

  clock.set_unix(clock.raw_unix_secs() + 45 * kDay);
  tick(1);
  EXPECT_EQ(steps.retentions, 2);
  EXPECT_EQ(stored_doubts(), "3888000 s");
  EXPECT_TRUE(folder.logged("[RETENTION] The clock reads 45 days past the last trusted date (2025-06-20 20:30 UTC)"));
  EXPECT_EQ(folder.rows(), (kNow - kFirstRow) / kHour + 1);

  // Two more days ahead, and the stop before any pass.
  tick(10 * 60);
  clock.set_unix(clock.raw_unix_secs() + 2 * kDay);
  EXPECT_TRUE(loop.shutdown());
  EXPECT_EQ(steps.retentions, 2);
  EXPECT_EQ(stored_doubts(), "4060800 s");
  set_service_log_echo(true);
}

// A report of the clock set stays until a pass records it: a pass that
// fails (here the shared table is a view another program left) is tried
// again a minute later, not at the next hourly pass.
TEST(RetentionClock, AReportedSettingWaitsForAPassThatRecordsIt) {
  set_service_log_echo(false);
  Folder folder;
  LoopOnTestClock rig;
  auto [clock, loop, steps] = rig.parts();
  auto tick = [&](int64_t secs) { rig.tick(secs); };
  ASSERT_TRUE(loop.start());
  tick(1);
  auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  ASSERT_TRUE(
      other->exec("ALTER TABLE retention_clock RENAME TO kept; CREATE VIEW retention_clock AS SELECT * FROM "
                  "kept;"));

  clock.set_unix(clock.raw_unix_secs() + 45 * kDay);
  tick(1);
  EXPECT_EQ(steps.retentions, 2);
  EXPECT_TRUE(folder.logged("[RETENTION] Data retention pruning failed: "));
  tick(30);
  EXPECT_EQ(steps.retentions, 2);  // not at every pass
  ASSERT_TRUE(other->exec("DROP VIEW retention_clock; ALTER TABLE kept RENAME TO retention_clock;"));
  tick(30);
  EXPECT_EQ(steps.retentions, 3);
  EXPECT_EQ(stored_doubts(), "3888000 s");
  tick(120);
  EXPECT_EQ(steps.retentions, 3);  // recorded: the hourly passes again
  set_service_log_echo(true);
}

// The stop records the clock also when its last flush cannot write, and a
// system that cannot report settings of the clock is named at the start.
TEST(RetentionClock, TheStopRecordsTheClockAlsoAfterAFailedFlush) {
  set_service_log_echo(false);
  Folder folder;
  FakeClock clock(kNow);
  MemoryRegistry registry;
  struct Unreported final : ClockChanges {
    bool take() override { return false; }
    std::optional<std::string> unavailable() const override { return "timerfd_create: Operation not permitted"; }
  } unreported;
  FakeCaptureBackend backend;
  {
    ServiceSteps steps(ServiceEnv{.clock = clock,
                                  .registry = registry,
                                  .capture_backends = std::vector<CaptureBackend*>{&backend},
                                  .clock_changes = &unreported});
    ASSERT_TRUE(steps.start_before_timers());
    EXPECT_TRUE(
        folder.logged("[RETENTION] The system cannot report settings of the clock (timerfd_create: Operation "
                      "not permitted); the clock is looked at by the hourly passes only."));
    steps.retention();
    while (steps.background_step()) {}
    ASSERT_TRUE(backend.emit({10, TrafficDirection::Receive, 5000, 1, "curl"}));
    auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    // Another program took the table away: the flush's insert fails.
    ASSERT_TRUE(other->exec("ALTER TABLE usage_events RENAME TO kept;"));
    clock.advance(seconds(10 * 60));
    clock.set_unix(clock.raw_unix_secs() + 45 * kDay);
    EXPECT_FALSE(steps.shutdown());
  }
  EXPECT_TRUE(folder.logged("Final flush failed: "));
  EXPECT_TRUE(folder.logged("Brolt Windows Service stopped without writing all of its usage to usage.db."));
  EXPECT_EQ(stored_doubts(), "3888000 s");
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt

namespace brolt {
namespace {

// A machine used day after day, its true date kept beside its clock: the
// service records a row every hour it runs and takes its passes (hourly, at
// a setting of the clock, at its start and its stop), and after every pass
// the rows left are checked against the rule by the true date.
class Machine {
 public:
  // Longest a row may outlive the rule, in running time while the clock
  // does not read behind the true date (a count stands still then), or
  // outlive a clock set right after it read behind longer than a put-back is
  // kept: a week under an advance, the span advances share, the hourly pass.
  static constexpr int64_t kBound = kRetentionStepConfirmSeconds + kRetentionStepSlotSeconds + kHour;
  // Rows stamped this close to a cut-off are not judged: the clock a row is
  // stamped by may be a few minutes off the true date.
  static constexpr int64_t kEdge = 2 * kHour;

  // `first_reads`: how far from the true date the clock reads at the first
  // pass ever (a wrong date at install); `start`: the true date then.
  explicit Machine(int64_t first_reads = 0, int64_t start = kNow)
      : clock_(start),
        truth_(start),
        ran_{{0, 0, start}},
        probe_(*Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE)) {
    // The test's own writes need not reach the disk.
    EXPECT_TRUE(probe_.exec("PRAGMA synchronous = OFF"));
    if (first_reads != 0) clock_.set_unix(truth_ + first_reads);
    service_ = std::make_unique<Service>(clock_);
    EXPECT_TRUE(service_->started);
    pass();
  }

  // An hour of use: a row stamped by the clock, then the hourly pass.
  void hour() {
    const int64_t wall = clock_.raw_unix_secs();
    auto st = probe_.prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, 1, 0, ?2)");
    // A row stamped by a wrong date says nothing of the rule.
    EXPECT_TRUE(st && st->bind_all(std::abs(wall - truth_) < kHour ? "p" : "stamped wrong", wall).run());
    run(kHour);
    pass();
  }
  // The clock set while the service runs.
  void set(int64_t wall) {
    clock_.set_unix(wall);
    clock_moved();
    service_->noticed();
    check();
  }
  void set_right() { set(truth_); }
  int64_t wall() { return clock_.raw_unix_secs(); }
  int64_t truth() const { return truth_; }
  // Time runs without a pass.
  void wait(int64_t secs) { run(secs); }
  // The service stops, the machine is off for `off`, boots and runs `late`
  // before the service starts and takes its first pass. The clock reads on
  // from where it stood, or `boot_reads` (a dead clock battery, a date set
  // in the firmware).
  void night(int64_t off, int64_t late, std::optional<int64_t> boot_reads = std::nullopt) {
    EXPECT_TRUE(service_->steps.shutdown());
    service_.reset();
    clock_.set_unix(boot_reads.value_or(clock_.raw_unix_secs() + off));
    clock_.reboot();
    truth_ += off;
    clock_moved();
    run(late);
    service_ = std::make_unique<Service>(clock_);
    EXPECT_TRUE(service_->started);
    pass();
  }
  int64_t rows() { return probe_.query_int64("SELECT COUNT(*) FROM usage_events WHERE process_name = 'p'").value(); }
  // While on, rows the rule keeps may go: the loss the rule accepts (a date
  // met at a power-on believed after its day).
  void accept_loss(bool on) { loss_ = on; }
  int64_t pruned() const { return pruned_; }
  // The longest a row outlived the rule, in all running.
  int64_t outlived() const { return outlived_; }

 private:
  void run(int64_t secs) {
    if (clock_.raw_unix_secs() >= truth_ - kRetentionClockSlackSeconds) counted_ += secs;
    clock_.advance(seconds(secs));
    truth_ += secs;
    running_ += secs;
    ran_.push_back({running_, counted_, truth_});
  }
  void pass() {
    service_->retention();
    check();
  }
  // A clock that read behind the true date longer than a put-back is kept
  // had its put-back believed: the true date is doubted anew from its return.
  void clock_moved() {
    const bool behind = clock_.raw_unix_secs() < truth_ - kRetentionClockSlackSeconds;
    if (behind && !behind_from_) behind_from_ = running_;
    if (!behind && behind_from_) {
      if (running_ - *behind_from_ >= kRetentionPutBackKeepSeconds) waits_from_ = counted_;
      behind_from_.reset();
    }
  }
  int64_t count_where(const char* op, int64_t at) {
    auto st = probe_.prepare(
        fmt::format("SELECT COUNT(*) FROM usage_events WHERE process_name = 'p' AND recorded_at {} ?1", op));
    EXPECT_TRUE(st && st->bind_all(at).step().value_or(false));
    return st ? st->col_int64(0) : -1;
  }
  // The true date when the machine had run `counted` with the clock not
  // behind: the latest, as the true date runs on while the clock is behind.
  int64_t truth_when(int64_t counted) const {
    auto it = std::ranges::upper_bound(ran_, counted, {}, &Ran::counted);
    if (it == ran_.begin()) return truth_;
    --it;
    return it->truth + (counted - it->counted);
  }
  // How long at most the oldest row the rule would have deleted by now has
  // outlived it: from the last record before it was due.
  void measure(const date::time_zone* utc) {
    const auto kept_past = [&](const Ran& r) {
      return count_where("<", retention_cutoff(r.truth, 1, utc) - kEdge) > 0;
    };
    auto first = std::ranges::partition_point(ran_, [&](const Ran& r) { return !kept_past(r); });
    if (first == ran_.end()) return;
    if (first != ran_.begin()) --first;
    outlived_ = std::max(outlived_, running_ - first->running);
  }
  void check() {
    const auto* utc = date::locate_zone("Etc/UTC");
    // Never before the rule.
    const int64_t cut = retention_cutoff(truth_, 1, utc);
    const int64_t inside = std::ranges::count_if(stamped_, [&](int64_t t) { return t >= cut + kEdge; });
    if (!loss_) { EXPECT_GE(count_where(">=", cut + kEdge), inside) << "rows the rule keeps were deleted"; }
    // At most kBound of running after it.
    // The date rows went by, the latest so far: it is the rule's own day by
    // day, where the rows show it only at a renewal.
    gone_by_ = std::max(gone_by_, probe_.query_int64("SELECT trusted_at FROM retention_clock").value_or(0));
    if (counted_ >= waits_from_ + kBound) {
      const int64_t due = retention_cutoff(truth_when(counted_ - kBound), 1, utc);
      EXPECT_EQ(count_where("<", due - kEdge), 0) << "a row outlived the rule by more than the bound";
      EXPECT_GE(gone_by_, truth_when(counted_ - kBound)) << "rows went by a date more than the bound behind";
    }
    measure(utc);
    stamped_.clear();
    auto st = probe_.prepare("SELECT recorded_at FROM usage_events WHERE process_name = 'p'");
    while (st && st->step().value_or(false)) stamped_.push_back(st->col_int64(0));
    pruned_ = std::max<int64_t>(pruned_, probe_.query_int64("SELECT seq FROM sqlite_sequence WHERE name = "
                                                            "'usage_events'")
                                                 .value_or(0) -
                                             probe_.query_int64("SELECT COUNT(*) FROM usage_events").value_or(0));
  }

  struct Ran {
    int64_t running, counted, truth;
  };
  FakeClock clock_;
  int64_t truth_;
  int64_t running_ = 0;
  int64_t counted_ = 0;           // running while the clock did not read behind
  std::vector<Ran> ran_;          // as it went
  std::vector<int64_t> stamped_;  // the rows with the true date at the last check
  int64_t outlived_ = 0;
  int64_t pruned_ = 0;
  int64_t gone_by_ = 0;
  bool loss_ = false;
  std::optional<int64_t> behind_from_;  // running when the clock fell behind the true date
  int64_t waits_from_ = 0;              // counted when a long put-back ended
  Db probe_;
  std::unique_ptr<Service> service_;
};

// However the machine is used and its clock set, a row goes at most a week
// (and a span) of running after the rule would delete it by the true date,
// and never before: the service that starts late after each night, small
// settings every few days, a wrong date put right.
TEST(RetentionClock, ARowGoesWithinAWeekOfRunningPastTheRule) {
  set_service_log_echo(false);
  struct Case {
    const char* name;
    int days;
    std::function<void(Machine&, int day, int hour)> during;  // before each hour of use
    int64_t late = 0;                                         // the service's start after a boot
    std::optional<int64_t> every_boot_reads = std::nullopt;   // the date the clock reads at each power-on
    std::map<int, int64_t> boot_ahead = {};                   // days whose power-on reads this far ahead
    int64_t first_reads = 0;                                  // how far off the first pass ever reads
    // An older version's file: its hourly rows of the 60 days before, and
    // the first pass at this true date.
    std::optional<int64_t> rows_before = std::nullopt;
    // What the README says a row outlives the rule by, in all running and
    // within the hour, when the clock reads behind for hours (the bound
    // counts no running then).
    std::optional<int64_t> outlives = std::nullopt;
  };
  // Every power-on reads 2000-01-01, set right `set_at` hours into the boot.
  const auto dead_battery = [](const char* name, int days, int set_at, int64_t outlives_hours,
                               std::optional<int64_t> rows_before = std::nullopt) {
    return Case{name,
                days,
                [=](Machine& m, int day, int hour) {
                  if (day > 0 && hour == set_at) m.set_right();
                },
                30,
                utc(year{2000} / 1 / 1),
                {},
                0,
                rows_before,
                outlives_hours * kHour};
  };
  const std::vector<Case> cases = {
      {"a right clock, every first pass 15 minutes into its boot", 70, {}, 15 * 60},
      {"a clock set 3 minutes forward every 3 days", 70,
       [](Machine& m, int day, int hour) {
         if (day % 3 == 0 && hour == 4) m.set(m.wall() + 180);
       }},
      {"a wrong date a year behind, put right five days later", 70,
       [](Machine& m, int day, int hour) {
         if (day == 40 && hour == 2) m.set(m.wall() - 365 * kDay);
         if (day == 45 && hour == 2) m.set_right();
       }},
      {"a wrong date 45 days ahead, put right three days later", 50,
       [](Machine& m, int day, int hour) {
         if (day == 40 && hour == 2) m.set(m.wall() + 45 * kDay);
         if (day == 43 && hour == 2) m.set_right();
       }},
      {"a dead clock battery: every boot reads 2000-01-01, set right by hand 5 minutes in", 90,
       [](Machine& m, int day, int hour) {
         if (day > 0 && hour == 0) {
           m.wait(270);
           m.set_right();
         }
       },
       30, utc(year{2000} / 1 / 1)},
      {"45 days ahead typed each evening, put right each morning", 90,
       [](Machine& m, int day, int hour) {
         if (hour == 7) m.set(m.wall() + 45 * kDay);
         if (day > 0 && hour == 0) m.set_right();
       },
       30},
      {"first passes late, a 3-day typo put right every 10 days", 90,
       [](Machine& m, int day, int hour) {
         if (day % 10 == 3 && hour == 2) m.set(m.wall() + 3 * kDay);
         if (day % 10 == 6 && hour == 5) m.set_right();
       },
       15 * 60},
      {"first passes 30 s in, the third morning's power-on reads 45 days ahead, put right the next day",
       40,
       [](Machine& m, int day, int hour) {
         if (day == 4 && hour == 6) m.set_right();
       },
       30,
       std::nullopt,
       {{3, 45 * kDay}}},
      {"a year ahead at the first pass ever, put right; 20 days later 30 days ahead, put right 3 days later",
       50,
       [](Machine& m, int day, int hour) {
         if (day == 0 && hour == 2) m.set_right();
         if (day == 20 && hour == 3) m.set(m.wall() + 30 * kDay);
         if (day == 23 && hour == 3) m.set_right();
       },
       0,
       std::nullopt,
       {},
       365 * kDay},
      // Once the first date seen has run its week: the power-on's date is
      // the proven one when the clock is put right.
      {"a power-on 45 days ahead, believed after its day and put right; 17 days later a 30-day typo for 3 hours",
       60,
       [](Machine& m, int day, int hour) {
         if (day == 24 && hour == 0) m.accept_loss(true);
         if (day == 27 && hour == 2) {
           m.set_right();
           m.accept_loss(false);
         }
         if (day == 44 && hour == 3) m.set(m.wall() + 30 * kDay);
         if (day == 44 && hour == 6) m.set_right();
       },
       30,
       std::nullopt,
       {{24, 45 * kDay}}},
      {"a year ahead at the first pass ever, put right 25 days later; 40 days later 30 days ahead for 3 days",
       90,
       [](Machine& m, int day, int hour) {
         if (day == 25 && hour == 2) m.set_right();
         if (day == 65 && hour == 3) m.set(m.wall() + 30 * kDay);
         if (day == 68 && hour == 3) m.set_right();
       },
       0,
       std::nullopt,
       {},
       365 * kDay},
      dead_battery("a dead clock battery set right by hand 3 hours into each boot", 90, 3, 186),
      dead_battery("a dead clock battery set right by hand 4 hours into each boot", 90, 4, 225),
      // The weeks after an install: the first date seen is taken back at
      // each boot and doubted until it has run its week.
      dead_battery("an older version's file of two months, a dead clock battery set right an hour into each boot", 40,
                   1, 179, utc(year{2025} / 7 / 30, hours(20))),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db && db->exec("DELETE FROM usage_events"));
    if (c.rows_before) {
      ASSERT_TRUE(db->exec(fmt::format(
          "WITH RECURSIVE h(t) AS (SELECT {0} UNION ALL SELECT t + 3600 FROM h WHERE t + 3600 < {1}) "
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) SELECT 'p', 1, 0, t FROM h",
          *c.rows_before - 60 * kDay, *c.rows_before)));
    }
    Machine m(c.first_reads, c.rows_before.value_or(kNow));
    // 8 hours a day, the nights off; the first failure of a case ends it.
    const bool failed_before = ::testing::Test::HasFailure();
    for (int day = 0; day < c.days && (failed_before || !::testing::Test::HasFailure()); day++) {
      if (day > 0) {
        std::optional<int64_t> reads = c.every_boot_reads;
        if (auto ahead = c.boot_ahead.find(day); ahead != c.boot_ahead.end())
          reads = m.truth() + 16 * kHour - c.late + ahead->second;
        m.night(16 * kHour - c.late, c.late, reads);
      }
      for (int hour = 0; hour < 8; hour++) {
        if (c.during) c.during(m, day, hour);
        m.hour();
      }
    }
    // The bound was met by pruning, not by keeping nothing.
    EXPECT_GT(m.pruned(), 0);
    EXPECT_GT(m.rows(), 0);
    if (c.outlives) { EXPECT_NEAR(m.outlived(), *c.outlives, kHour); }
  }
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt
