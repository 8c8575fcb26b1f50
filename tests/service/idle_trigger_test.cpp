/*
 * Checks the decision whether an automatic speed test may run, from the bare rules up to the
 * trigger that acts on them. judge_idle_gates takes one filled-in set of inputs and returns a
 * verdict with the log lines that explain it, so its tests start from passing inputs and change
 * what they need. The gates are idle state, quota headroom and time since the last test, and one
 * refusal is enough to decline. That last time is read from the usage database, and
 * evaluate_idle_speed_test_trigger joins the rules to a locked monitor and to callbacks for
 * logging, quota and the run.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/service_log.h"
#include "service/idle_speed_test_trigger.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The figures agree with one another: the threshold is half the P25 and the current rate lies well
// below it.
IdleStatus idle_now() {
  IdleStatus s;
  s.state = IdleState::Idle;
  s.current_kbps = 1.5;
  s.p25_kbps = 40;
  s.threshold_kbps = 20;
  return s;
}

// Returned by value, so a test can change its copy without affecting the next one.
IdleGateInputs passing() {
  IdleGateInputs in;
  in.idle = idle_now();
  in.samples_held = 1440;
  in.held_p25_kbps = 40;
  // 42.25 is exact in binary and lies halfway, so with one decimal the log shows 42.2.
  in.quota = QuotaHeadroom{42.25, true};
  in.now_unix = 1'750'000'000;
  // 20000 s is above the 14400 s needed, and 20000 / 3600 gives the 5.56 hours in the log.
  in.last_test_unix = in.now_unix - 20'000;
  return in;
}

// Only the idle gate refuses here: an absent last test time passes the spacing gate as never
// tested. Without a held P25 there is no threshold to show, hence the N/A in the summary.
TEST(IdleGates, FreshInstallIsColdAndDeclinedThoughSpacingPasses) {
  IdleGateInputs in = passing();
  in.idle = IdleStatus{};
  in.idle.state = IdleState::ColdStart;
  in.idle.samples = 0;
  in.idle.required = 1440;
  in.samples_held = 0;
  in.held_p25_kbps = std::nullopt;
  in.last_test_unix = std::nullopt;
  in.quota = QuotaHeadroom{0.0, true};
  auto v = judge_idle_gates(in);
  EXPECT_FALSE(v.run_test);
  // The lines are compared whole and in order, so a change to the log wording has to be made here
  // as well.
  EXPECT_EQ(v.lines, (std::vector<std::string>{
                         "[IDLE TRIGGER] Evaluating 30-minute idle speed test trigger conditions...",
                         "[GATE CHECK] Idle: COLD_START (samples: 0/1440, current: 0.00 KB/s, threshold: N/A) | Quota: "
                         "PASSED (projected: 0.0% of limit) | Spacing: PASSED (never tested before, need 14400s)",
                         "  -> Condition 1 (Idle State): DECLINED [Cold-Start: collected 0/1440 60s baseline samples - "
                         "requires full 24h history]",
                         "  -> Condition 2 (Quota Headroom): PASSED [Projected usage 0.0% < 90% threshold]",
                         "  -> Condition 3 (Test Spacing): PASSED [No previous test recorded in database]",
                         "[IDLE TRIGGER] Speed test trigger DECLINED. One or more gating conditions were not met.",
                     }));
}

TEST(IdleGates, AllPassingRunsTheTest) {
  auto v = judge_idle_gates(passing());
  EXPECT_TRUE(v.run_test);
  EXPECT_EQ(v.lines,
            (std::vector<std::string>{
                "[IDLE TRIGGER] Evaluating 30-minute idle speed test trigger conditions...",
                "[GATE CHECK] Idle: PASSED (samples: 1440/1440, current: 1.50 KB/s, threshold: 20.00 KB/s) | "
                "Quota: PASSED (projected: 42.2% of limit) | Spacing: PASSED (20000s since last test, need "
                "14400s)",
                "  -> Condition 1 (Idle State): PASSED [Idle: current 1.50 KB/s < threshold 20.00 KB/s (P25: "
                "40.00 KB/s)]",
                "  -> Condition 2 (Quota Headroom): PASSED [Projected usage 42.2% < 90% threshold]",
                "  -> Condition 3 (Test Spacing): PASSED [5.56 hours elapsed (20000s) >= 4.0h minimum spacing]",
                "[IDLE TRIGGER] ALL CONDITIONS SATISFIED. Running automated speed test...",
            }));
}

// A case alters the inputs of one gate and leaves the others passing, so a refusal can come only
// from that gate. Two cases stay on the passing side of a limit and still run the test.
TEST(IdleGates, EachGateAloneCanDecline) {
  struct Case {
    const char* name;
    std::function<void(IdleGateInputs&)> change;
    bool run;
    // Index 0 is the opening line, 1 the summary, 2 to 4 the three conditions and 5 the verdict.
    size_t line;  // the line that shows it
    std::string text;
  };
  // Spacing is judged in seconds, not in the rounded hours shown: 14399 s prints as 4.00 hours and
  // still declines. A last test in the future counts as 0 s elapsed, never as a negative time.
  const Case cases[] = {
      {"spacing 14399 s", [](IdleGateInputs& in) { in.last_test_unix = in.now_unix - 14'399; }, false, 4,
       "  -> Condition 3 (Test Spacing): DECLINED [4.00 hours elapsed (14399s) < 4.0h minimum spacing]"},
      {"spacing 14400 s", [](IdleGateInputs& in) { in.last_test_unix = in.now_unix - 14'400; }, true, 4,
       "  -> Condition 3 (Test Spacing): PASSED [4.00 hours elapsed (14400s) >= 4.0h minimum spacing]"},
      {"last test in the future", [](IdleGateInputs& in) { in.last_test_unix = in.now_unix + 500; }, false, 4,
       "  -> Condition 3 (Test Spacing): DECLINED [0.00 hours elapsed (0s) < 4.0h minimum spacing]"},
      {"projected exactly 90 %",
       [](IdleGateInputs& in) {
         in.quota = QuotaHeadroom{90.0, false};
       },
       false, 3, "  -> Condition 2 (Quota Headroom): DECLINED [Projected usage 90.0% >= 90% threshold]"},
      {"projected 89.95 % passes though shown 90.0",
       [](IdleGateInputs& in) {
         // One decimal rounds 89.95 up, so the log reads 90.0% < 90%. The verdict must not follow
         // the rounded figure.
         in.quota = QuotaHeadroom{89.95, true};
       },
       true, 3, "  -> Condition 2 (Quota Headroom): PASSED [Projected usage 90.0% < 90% threshold]"},
      {"quota 0",
       [](IdleGateInputs& in) {
         // For the judge a zero quota is simply 100 % with no headroom, and it is printed like
         // another projection over the limit.
         in.quota = QuotaHeadroom{100.0, false};
       },
       false, 1,
       "[GATE CHECK] Idle: PASSED (samples: 1440/1440, current: 1.50 KB/s, threshold: 20.00 KB/s) | Quota: FAILED "
       "(projected: 100.0% of limit) | Spacing: PASSED (20000s since last test, need 14400s)"},
      {"database error", [](IdleGateInputs& in) { in.quota = fail("database is locked"); }, false, 3,
       "  -> Condition 2 (Quota Headroom): ERROR: database is locked"},
      {"database error summary", [](IdleGateInputs& in) { in.quota = fail("database is locked"); }, false, 1,
       "[GATE CHECK] Idle: PASSED (samples: 1440/1440, current: 1.50 KB/s, threshold: 20.00 KB/s) | Quota: FAILED "
       "(projected: N/A% of limit) | Spacing: PASSED (20000s since last test, need 14400s)"},
      {"busy line",
       [](IdleGateInputs& in) {
         // State and rate change together to keep the inputs consistent: 250.126 is above the
         // threshold of 20.
         in.idle.state = IdleState::Busy;
         in.idle.current_kbps = 250.126;
       },
       false, 2,
       "  -> Condition 1 (Idle State): DECLINED [Network Busy: current 250.13 KB/s >= threshold 20.00 KB/s (P25: 40.00 "
       "KB/s)]"},
      {"cold start with samples shows half P25",
       [](IdleGateInputs& in) {
         // A default IdleStatus is already a cold start at rate 0, so no state is set.
         // samples_held is still 1440 while the summary shows 12, so the count comes from
         // idle.samples here. The threshold is half the held P25: 33 / 2 = 16.50.
         in.idle = IdleStatus{};
         in.idle.samples = 12;
         in.idle.required = 1440;
         in.held_p25_kbps = 33.0;
       },
       false, 1,
       "[GATE CHECK] Idle: COLD_START (samples: 12/1440, current: 0.00 KB/s, threshold: 16.50 KB/s) | Quota: PASSED "
       "(projected: 42.2% of limit) | Spacing: PASSED (20000s since last test, need 14400s)"},
  };
  for (const auto& c : cases) {
    IdleGateInputs in = passing();
    c.change(in);
    auto v = judge_idle_gates(in);
    EXPECT_EQ(v.run_test, c.run) << c.name;
    // An ASSERT, because the next check indexes into the lines.
    ASSERT_EQ(v.lines.size(), 6u) << c.name;  // every gate is logged every time
    EXPECT_EQ(v.lines[c.line], c.text) << c.name;
  }
}

// Newest means the largest recorded_at, not the last row inserted: 3000 is the second of three.
// That row is both manual and failed, so neither its source nor its outcome keeps it from
// counting.
TEST(IdleGates, LastSpeedTestTimeIsTheNewestRowOfAnySource) {
  test::DataDirFixture env;
  set_service_log_echo(false);
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(last_speed_test_time(*db), std::nullopt);
  // ALTER TABLE fails on a column that exists, so this relies on open_usage_db creating the table
  // without source.
  ASSERT_TRUE(
      db->exec("ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';"
               "INSERT INTO speed_test_results (download_mbps, ping_ms, jitter_ms, throttle_status, recorded_at,"
               " source) VALUES (1, 1, 1, 'none', 1000, 'auto-app'), (1, 1, 1, 'test_failed', 3000, 'manual'),"
               " (1, 1, 1, 'none', 2000, 'auto-app');"));
  EXPECT_EQ(last_speed_test_time(*db), 3000);
  // A missing table gives the same answer as an empty one, no previous test, which the spacing
  // gate lets pass.
  ASSERT_TRUE(db->exec("DROP TABLE speed_test_results;"));
  EXPECT_EQ(last_speed_test_time(*db), std::nullopt);
  set_service_log_echo(true);
}

TEST(IdleTrigger, RunsTheTestWithoutHoldingTheMonitorLock) {
  FakeClock clock;
  SharedIdleMonitor monitor(new_idle_monitor(clock, "brolt-service"));
  // A flat baseline of 100 KB/s gives a threshold of 50. The window is still empty, so the rate is
  // 0 and the line counts as idle.
  monitor.with_lock([](IdleMonitor& m) {
    for (int i = 0; i < 1440; ++i) push_throughput_sample(m, 100.0);
  });
  std::vector<std::string> lines;
  int runs = 0;
  IdleTriggerEnv env{
      clock, [&](std::string_view l) { lines.emplace_back(l); },
      [] {
        return Result<QuotaHeadroom>(QuotaHeadroom{10.0, true});
      },
      [&] {
        ++runs;
        // Capture keeps going meanwhile: another thread takes the lock.
        std::thread capture([&] { monitor.with_lock([](IdleMonitor& m) { record_idle_bytes(m, 10, "firefox"); }); });
        // The join waits for the other thread, so a trigger that still held the lock during the
        // run would hang this test rather than fail an expectation.
        capture.join();
      }};
  // Exactly 14400 s ago is the shortest gap that passes.
  EXPECT_TRUE(evaluate_idle_speed_test_trigger(monitor, clock.unix_secs() - 14'400, env));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "[IDLE TRIGGER] ALL CONDITIONS SATISFIED. Running automated speed test...");

  // Busy now (the bytes above fall in the last minute): declined, no run.
  monitor.with_lock([](IdleMonitor& m) { record_idle_bytes(m, 50'000'000, "firefox"); });
  lines.clear();
  // The clock has not moved, so the divisor is its floor of one second and the rate is about 48828
  // KB/s against a threshold of 50. With no last test time the spacing gate passes, which leaves
  // the idle gate alone to decline.
  EXPECT_FALSE(evaluate_idle_speed_test_trigger(monitor, std::nullopt, env));
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(lines.size(), 6u);
  // rfind with position 0 matches only a prefix, so the rate printed after it is left open.
  EXPECT_EQ(lines[2].rfind("  -> Condition 1 (Idle State): DECLINED [Network Busy: ", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace brolt
