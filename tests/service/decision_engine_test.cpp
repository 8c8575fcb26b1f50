/*
 * Checks the parts of the pause decision that need no database or network. A DecisionInput goes
 * in, and a Verdict with an action, an end time and log lines comes out; the verdict cases start
 * from one 30-day cycle and change the fields under test. The other tests pin what surrounds that
 * decision: byte and time formatting, the registry values of a pause, the telemetry body and its
 * throttle. Time is set by hand, so limits can be hit to the second.
 */
#include <gtest/gtest.h>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
constexpr uint64_t GiB = 1ull << 30;

WallTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return WallTime(sys_days(year(y) / mo / d)) + hours(h) + minutes(mi) + seconds(s);
}

// Points the local zone at UTC, so expected dates do not depend on the machine that runs the
// tests. A test that needs another zone sets `zone` on its input.
class DecisionTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("BROLT_LOCALTIME_FILE", test::zone_file("Etc/UTC").string()); }
  // A 30-day cycle from 2025-06-01, `elapsed` days in.
  DecisionInput input(double elapsed, uint64_t used, uint64_t quota = 100 * GiB) {
    // The day counts are passed in beside the instants, and nothing keeps the two in step once a
    // test changes one of them. `now` is cut to whole seconds: 26.9999 days is 2332791.36 s and
    // becomes 2332791 s.
    DecisionInput in;
    in.quota_bytes = quota;
    in.used_bytes = used;
    in.cycle_start = at(2025, 6, 1);
    in.next_reset = at(2025, 7, 1);
    in.now = in.cycle_start + duration_cast<seconds>(duration<double>(elapsed * 86400));
    in.elapsed_days = elapsed;
    in.cycle_days = 30;
    in.remaining_days = 30 - elapsed;
    return in;
  }
  test::EnvGuard env;
};

// The last 3.0 days count as the end of the cycle, where 3 GiB or more left clears the pause and
// less keeps it. Earlier days hold the pause, unless the ceiling 60 days before the EOL date has
// been reached.
TEST_F(DecisionTest, VerdictTable) {
  struct Case {
    const char* name;
    DecisionInput in;
    PauseAction action;
    std::vector<std::string> tail;  // the lines after the banner and the cycle line
    std::optional<WallTime> end;
  };
  // Ten days in with nothing used is a mid-cycle hold by itself, so the Clear in this case and in
  // the unlimited one comes from the changed flag.
  auto off = input(10, 0);
  off.delay_enabled = false;
  auto unlimited = input(10, 0);
  unlimited.unlimited = true;
  auto eol = input(10, 30 * GiB);
  eol.eol = sys_days(year(2025) / 8 / 10);  // ceiling 2025-06-11 00:00 UTC, the run's now
  auto eol_before = eol;
  // One second earlier the ceiling still lies ahead, so the pause is written but ends at the
  // ceiling and not at the reset on 1 July. `elapsed_days` stays 10, which keeps the text at day
  // 10.0.
  eol_before.now -= seconds(1);
  // Leaves 3 GiB less one byte. The text still rounds to 3.00 GB, so the comparison has to be made
  // on bytes and not on the printed value.
  auto low = input(27, 97 * GiB + 1);
  auto edge_low = input(27, 97 * GiB + 1);
  edge_low.remaining_days = 3.0;
  auto surplus = input(27, 97 * GiB);  // exactly 3 GiB left
  // Usage above the quota has to count as 0 left; 100 GiB minus 120 GiB in unsigned arithmetic
  // would wrap to a huge surplus and clear the pause.
  auto over = input(28, 120 * GiB);
  // With exactly 3 GiB left the end-of-cycle rule would clear the pause. Being 0.0001 days outside
  // that window keeps the hold, even though the text prints 3.0 days.
  auto mid_3_0001 = input(26.9999, 97 * GiB);
  mid_3_0001.remaining_days = 3.0001;
  // The longer cycle makes the 30-day cap visible: now is 1 June 12:00, so now + 30 days is 1 July
  // 12:00, twelve hours before the reset. In a 30-day cycle the reset would not come later than
  // the cap.
  auto first_day = input(0.5, 0);  // of a 31-day cycle
  first_day.next_reset = at(2025, 7, 2);
  first_day.cycle_days = 31;
  first_day.remaining_days = 30.5;
  auto late = input(20, 10 * GiB);
  // Three limits compete: the ceiling on 17 June, the reset on 1 July and now + 30 days on 2 July.
  // The earliest one ends the pause.
  auto eol_soon = input(1, 0);
  eol_soon.eol = sys_days(year(2025) / 8 / 16);  // ceiling 2025-06-17: before now + 30 days

  Case cases[] = {
      {"delay off",
       off,
       PauseAction::Clear,
       {"Decision: Windows Update Delayer disabled by user config -> Clearing pause."},
       std::nullopt},
      {"unlimited",
       unlimited,
       PauseAction::Clear,
       {"Decision: Connection is unlimited or has no monthly quota -> Clearing pause."},
       std::nullopt},
      {"eol ceiling reached",
       eol,
       PauseAction::Clear,
       {"Quota Telemetry: used=30.00 GB / quota=100.00 GB | remaining=70.00 GB (20.0 days left)",
        "EOL Safety Ceiling: OS is within 60 days of EOL (2025-08-10) -> Clearing pause."},
       std::nullopt},
      {"one second before the ceiling",
       eol_before,
       PauseAction::Write,
       {"Quota Telemetry: used=30.00 GB / quota=100.00 GB | remaining=70.00 GB (20.0 days left)",
        "Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day 10.0 of 30.0, 20.0 days remaining).",
        "Decision: Holding Windows updates until 3-day renewal window."},
       at(2025, 6, 11)},
      {"low quota at the end",
       low,
       PauseAction::Write,
       {"Quota Telemetry: used=97.00 GB / quota=100.00 GB | remaining=3.00 GB (3.0 days left)",
        "End-of-Cycle Verdict: ✗ LOW QUOTA AT END OF CYCLE (3.00 GB left with 3.0 days to reset).",
        "Decision: Keeping Windows updates paused to prevent throttling before reset."},
       at(2025, 7, 1)},
      {"exactly 3.0 days counts as the end",
       edge_low,
       PauseAction::Write,
       {"Quota Telemetry: used=97.00 GB / quota=100.00 GB | remaining=3.00 GB (3.0 days left)",
        "End-of-Cycle Verdict: ✗ LOW QUOTA AT END OF CYCLE (3.00 GB left with 3.0 days to reset).",
        "Decision: Keeping Windows updates paused to prevent throttling before reset."},
       at(2025, 7, 1)},
      {"exactly 3 GiB left is enough",
       surplus,
       PauseAction::Clear,
       {"Quota Telemetry: used=97.00 GB / quota=100.00 GB | remaining=3.00 GB (3.0 days left)",
        "End-of-Cycle Verdict: ✓ LEFTOVER SURPLUS DETECTED (3.00 GB left with 3.0 days to reset).",
        "Decision: Unpausing Windows updates to utilize expiring quota before month resets!"},
       std::nullopt},
      {"over quota",
       over,
       PauseAction::Write,
       {"Quota Telemetry: used=120.00 GB / quota=100.00 GB | remaining=0.00 GB (2.0 days left)",
        "End-of-Cycle Verdict: ✗ LOW QUOTA AT END OF CYCLE (0.00 GB left with 2.0 days to reset).",
        "Decision: Keeping Windows updates paused to prevent throttling before reset."},
       at(2025, 7, 1)},
      {"3.0001 days is mid-cycle",
       mid_3_0001,
       PauseAction::Write,
       {"Quota Telemetry: used=97.00 GB / quota=100.00 GB | remaining=3.00 GB (3.0 days left)",
        "Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day 27.0 of 30.0, 3.0 days remaining).",
        "Decision: Holding Windows updates until 3-day renewal window."},
       at(2025, 7, 1)},
      {"first day: now + 30 days",
       first_day,
       PauseAction::Write,
       {"Quota Telemetry: used=0 B / quota=100.00 GB | remaining=100.00 GB (30.5 days left)",
        "Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day 0.5 of 31.0, 30.5 days remaining).",
        "Decision: Holding Windows updates until 3-day renewal window."},
       at(2025, 7, 1, 12)},
      {"ten days before renewal: next reset",
       late,
       PauseAction::Write,
       {"Quota Telemetry: used=10.00 GB / quota=100.00 GB | remaining=90.00 GB (10.0 days left)",
        "Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day 20.0 of 30.0, 10.0 days remaining).",
        "Decision: Holding Windows updates until 3-day renewal window."},
       at(2025, 7, 1)},
      {"end of support 75 days away",
       eol_soon,
       PauseAction::Write,
       {"Quota Telemetry: used=0 B / quota=100.00 GB | remaining=100.00 GB (29.0 days left)",
        "Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day 1.0 of 30.0, 29.0 days remaining).",
        "Decision: Holding Windows updates until 3-day renewal window."},
       at(2025, 6, 17)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = decide_update_pause(c.in);
    // The checks below read element 0 and step two past the beginning, so the test must stop here
    // if there are fewer messages.
    ASSERT_GE(v.messages.size(), 2u);
    EXPECT_EQ(v.messages[0], "--- [DECISION ENGINE] SMART WINDOWS UPDATE QUOTA AUDIT ---");
    EXPECT_EQ(std::vector<std::string>(v.messages.begin() + 2, v.messages.end()), c.tail);
    EXPECT_EQ(v.action, c.action);
    if (c.end) { EXPECT_EQ(format_pause_time(v.pause_end), format_pause_time(*c.end)); }
  }
}

// The dates are those of the zone the cycle was computed in.
TEST_F(DecisionTest, CycleLineUsesLocalDates) {
  DecisionInput in = input(10.04, 0);
  in.zone = date::locate_zone("Africa/Cairo");
  // In UTC these instants fall on 31 May and 30 June, so a cycle line that printed UTC dates would
  // fail here.
  in.cycle_start = at(2025, 5, 31, 21);  // local midnight 2025-06-01 at UTC+3
  in.next_reset = at(2025, 6, 30, 21);
  EXPECT_EQ(decide_update_pause(in).messages[1],
            "Billing Cycle: 2025-06-01 to 2025-07-01 (10.0 days elapsed, 20.0 days remaining)");
  EXPECT_EQ(format_pause_time(in.next_reset), "2025-06-30T21:00:00Z");
  // Whole seconds, truncated, also before 1970.
  EXPECT_EQ(format_pause_time(in.next_reset + 999ms), "2025-06-30T21:00:00Z");
  // Rounding goes down and not toward zero, which would give 1970-01-01T00:00:00Z.
  EXPECT_EQ(format_pause_time(WallTime{} - 1ns), "1969-12-31T23:59:59Z");
}

// The unit is chosen before rounding, so 1048575 bytes, or 1023.999 KB, prints as 1024.00 KB and
// not as 1.00 MB. TB is the largest unit, which is why 2^50 stays at 1024.00 TB.
TEST(FormatBytes, Table) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1ull << 30, "1.00 GB"},
      {150323855360ull, "140.00 GB"},
      {1ull << 40, "1.00 TB"},
      {1ull << 50, "1024.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

TEST(PauseValues, WriteAndClear) {
  MemoryRegistry reg;
  ASSERT_TRUE(write_update_pause(reg, "2025-05-31T21:00:00Z", "2025-06-30T21:00:00Z"));
  EXPECT_EQ(reg.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue), "2025-05-31T21:00:00Z");
  EXPECT_EQ(reg.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue), "2025-06-30T21:00:00Z");
  clear_update_pause(reg);
  EXPECT_FALSE(reg.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue));
  EXPECT_FALSE(reg.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));
  clear_update_pause(reg);  // nothing there: still fine
}

// The fields round in different ways. Elapsed 10.4 days give cycle day 10, while 0.3 is raised to
// day 1; 20.6 days remaining round to 21; a quota of 1.5 GiB is cut to 1. The average is 30 GiB /
// 10.4 days = 2.8846. The fifth argument comes out negated as is_on_track_to_exhaust.
TEST(QuotaTelemetry, RecordFixture) {
  QuotaTelemetryInput in{100 * GiB, 30 * GiB, 10.4, 20.6, true, "wifi", "WE", std::nullopt};
  auto body = nlohmann::json::parse(build_quota_telemetry_body(in));
  const auto& r = body["p_telemetry"];
  EXPECT_EQ(r["cycle_day"], 10);
  EXPECT_EQ(r["cycle_length_days"], 30);
  EXPECT_DOUBLE_EQ(r["pct_used"].get<double>(), 30.0);
  EXPECT_NEAR(r["daily_avg_gb"].get<double>(), 2.8846, 1e-4);
  EXPECT_EQ(r["days_remaining"], 21);
  EXPECT_EQ(r["quota_cap_gb"], 100);
  EXPECT_EQ(r["is_on_track_to_exhaust"], false);
  EXPECT_TRUE(r["district"].is_null());
  // Comparing the whole string also fixes the key order, which is alphabetical because the JSON
  // library sorts object keys by default.
  EXPECT_EQ(build_quota_telemetry_body({3 * GiB / 2, 0, 0.3, 29.5, false, "ethernet", "WE", "Maadi"}),
            R"({"p_telemetry":{"connection_medium":"ethernet","country":"EG","cycle_day":1,"cycle_length_days":30,)"
            R"("daily_avg_gb":0.0,"days_remaining":30,"district":"Maadi","is_on_track_to_exhaust":true,"isp":"WE",)"
            R"("pct_used":0.0,"quota_cap_gb":1,"source":"brolt_service"}})");
  // Must stay day 1; rounding to nearest would already say 2.
  in.elapsed_days = 1.9;
  EXPECT_EQ(nlohmann::json::parse(build_quota_telemetry_body(in))["p_telemetry"]["cycle_day"], 1);
  // A half rounds away from zero, and past the reset the count goes negative instead of stopping
  // at 0.
  in.remaining_days = -0.5;
  EXPECT_EQ(nlohmann::json::parse(build_quota_telemetry_body(in))["p_telemetry"]["days_remaining"], -1);
}

// The window runs from the last successful take. The refused tries at 3600 s and 21599 s do not
// restart it, and the try at exactly 21600 s succeeds.
TEST(QuotaTelemetry, SixHourThrottle) {
  FakeClock clock;
  TelemetryThrottle throttle(21600);
  EXPECT_TRUE(throttle.try_take(clock.mono()));
  clock.advance(hours(1));
  EXPECT_FALSE(throttle.try_take(clock.mono()));
  clock.advance(seconds(21599 - 3600));
  EXPECT_FALSE(throttle.try_take(clock.mono()));
  clock.advance(seconds(1));
  EXPECT_TRUE(throttle.try_take(clock.mono()));
}

}  // namespace
}  // namespace brolt
