// Whole decision-engine runs over a real database, config file and loopback backend.
#include <gtest/gtest.h>

#include "common/service_log.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/usage_db.h"
#include "testing/servers/scripted_http_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
constexpr uint64_t GiB = 1ull << 30;

// Refuses each key it is asked to create, so writing a pause fails. The text returned here comes
// back inside the run's error.
class FailingRegistry : public MemoryRegistry {
 public:
  Status create_key(Hive, const std::string&) override { return fail("Access is denied. (os error 5)"); }
};

// Gives a run a real database, config file and loopback server, with a fake clock and an in-memory
// registry. The defaults describe 30 of 100 GiB used after 10.4 days of the June cycle, which is a
// mid-cycle hold; tests depart from there.
class DecisionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.env().set("BROLT_BACKEND_URL", server.base_url());
    dir.env().set("BROLT_BACKEND_ANON_KEY", "k");
    set_service_log_echo(false);
    db = std::move(*open_usage_db(usage_db_fixed_path()));
    // 2025-06-11 09:36:00 UTC: 10.4 days into the cycle that began on June 1.
    clock.set_unix(1749634560);
    test::write_text(config_path(), R"({"quota_bytes":107374182400,"reset_day":1,"telemetry_opt_in":true,)"
                                    R"("isp":"WE","district":"Maadi","city":"Cairo"})");
    // Recorded one hour before the clock's time, the row lies inside the current cycle and makes
    // up its whole usage of 30 GiB.
    db.prepare(
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('a', ?1, 0, ?2)")
        ->bind_all(30 * GiB, clock.unix_secs() - 3600)
        .run();
  }
  void TearDown() override {
    set_service_log_echo(true);
    // The log may still point at this fixture's clock, which is destroyed after TearDown, so the
    // pointer has to be dropped here even when a test stopped early.
    set_service_log_clock(nullptr);
  }
  // Builds a new environment on each call but passes the fixture's own clock and throttle, so the
  // six-hour window carries over from run to run within a test.
  DecisionEnv env(Registry& r) {
    return DecisionEnv{clock, r, nullptr, [] { return std::string("wifi"); }, &throttle};
  }
  // Returns the whole log so far, with the lines of earlier runs in the same test.
  std::string log() { return test::read_text(service_log_path()); }

  test::DataDirFixture dir;
  test::ScriptedHttpServer server;
  FakeClock clock;
  Db db;
  MemoryRegistry reg;
  TelemetryThrottle throttle{21600};
};

TEST_F(DecisionRunTest, MidCycleRunPausesLogsAndSendsTelemetryOncePerSixHours) {
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  EXPECT_EQ(reg.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue), "2025-06-11T09:36:00Z");
  EXPECT_EQ(reg.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue), "2025-07-01T00:00:00Z");
  const std::string text = log();
  // Each text starts at the bracket that closes the time stamp, so the stamp itself is left open.
  for (const char* line :
       {"] --- [DECISION ENGINE] SMART WINDOWS UPDATE QUOTA AUDIT ---\n",
        "] Billing Cycle: 2025-06-01 to 2025-07-01 (10.4 days elapsed, 19.6 days remaining)\n",
        "] Quota Telemetry: used=30.00 GB / quota=100.00 GB | remaining=70.00 GB (19.6 days left)\n",
        "] Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day 10.4 of 30.0, 19.6 days remaining).\n",
        "] Decision: Holding Windows updates until 3-day renewal window.\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  auto sent = server.requests_for("/rest/v1/rpc/submit_quota_telemetry");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("apikey"), "k");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(
      sent[0].body,
      R"({"p_telemetry":{"connection_medium":"wifi","country":"EG","cycle_day":10,"cycle_length_days":30,)"
      R"("daily_avg_gb":2.8846153846153846,"days_remaining":20,"district":"Maadi","is_on_track_to_exhaust":false,)"
      R"("isp":"WE","pct_used":30.0,"quota_cap_gb":100,"source":"brolt_service"}})");

  clock.advance(hours(1));
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  // The start has moved by an hour: a run writes the pause anew even while the throttle holds
  // telemetry back.
  EXPECT_EQ(reg.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue), "2025-06-11T10:36:00Z");
  EXPECT_EQ(server.requests_for("/rest/v1/rpc/submit_quota_telemetry").size(), 1u);
  // Brings the total to 21600 s since the first post; the held-back run in between has not
  // restarted the window.
  clock.advance(seconds(21600 - 3600));
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  EXPECT_EQ(server.requests_for("/rest/v1/rpc/submit_quota_telemetry").size(), 2u);
}

// After the machine's zone changes, the running service's next run computes
// the cycle in the new zone, and names its dates and stamps its lines in it.
TEST_F(DecisionRunTest, AZoneChangeMovesTheCycleItsDatesAndTheStampsTogether) {
  test::MachineZoneLink zone(dir.env(), "Etc/UTC");
  set_service_log_clock(&clock);
  clock.set_unix(1751320800);  // 2025-06-30 22:00 UTC, 01:00 on 1 July in Cairo
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  EXPECT_NE(log().find("[2025-06-30 22:00:00] Billing Cycle: 2025-06-01 to 2025-07-01 "), std::string::npos) << log();

  // The clock does not move between the two runs, so the new cycle comes from the zone alone. Each
  // search text joins the stamp and the cycle line, so one moving without the other fails.
  zone.set("Africa/Cairo");
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  EXPECT_NE(log().find("[2025-07-01 01:00:00] Billing Cycle: 2025-07-01 to 2025-08-01 "), std::string::npos) << log();
}

TEST_F(DecisionRunTest, DelayerOffClearsAndStillSendsTelemetry) {
  ASSERT_TRUE(write_update_pause(reg, "a", "b"));
  // This config leaves out telemetry_opt_in, and one post is still expected: a missing key does
  // not turn telemetry off, and neither does a cleared pause.
  test::write_text(config_path(), R"({"quota_bytes":150323855360,"windows_update_delay_enabled":false,"isp":"WE"})");
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  EXPECT_FALSE(reg.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));
  EXPECT_NE(log().find("Decision: Windows Update Delayer disabled by user config -> Clearing pause."),
            std::string::npos);
  EXPECT_EQ(server.requests_for("/rest/v1/rpc/submit_quota_telemetry").size(), 1u);
}

// Without a quota there is no usage to audit, so the run logs no telemetry line and posts nothing,
// although the throttle is still unused.
TEST_F(DecisionRunTest, UnlimitedSendsNothing) {
  test::write_text(config_path(), R"({"broadband_mode":"unlimited","isp":"WE"})");
  ASSERT_TRUE(run_decision_engine(db, env(reg)));
  EXPECT_EQ(log().find("Quota Telemetry:"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DecisionRunTest, FailuresReturnTheirTextAndSkipTelemetry) {
  FailingRegistry failing;
  auto r = run_decision_engine(db, env(failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Registry create_subkey failed: Access is denied. (os error 5)");
  EXPECT_TRUE(server.requests().empty());

  // Removes what the first run may have logged, since its banner would spoil the last check. The
  // usage query has to fail before the audit's banner is logged.
  fs::remove(service_log_path());
  ASSERT_TRUE(db.exec("DROP TABLE usage_events"));
  r = run_decision_engine(db, env(reg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Quota evaluation query failed: no such table: usage_events");
  EXPECT_EQ(log().find("DECISION ENGINE"), std::string::npos);
}

// A clock past what the date types hold (or before 1970) writes no pause for
// another century and leaves a standing pause as it is.
TEST_F(DecisionRunTest, ClockOutsideTheDateRangeIsRefused) {
  ASSERT_TRUE(write_update_pause(reg, "2025-06-11T09:36:00Z", "2025-07-01T00:00:00Z"));
  // A signed 64-bit count of nanoseconds ends near 9,223,372,036 s, in the year 2262, so it cannot
  // hold the first value. The second is one hour before 1970.
  for (int64_t raw : {int64_t{10'413'792'000} /* 2300-01-01 */, int64_t{-3600}}) {
    clock.set_unix(raw);
    auto r = run_decision_engine(db, env(reg));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the system clock reads " + std::to_string(raw) + " seconds")) << r.error();
    EXPECT_EQ(reg.get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue), "2025-07-01T00:00:00Z");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DecisionRunTest, EndOfSupportCeilingClears) {
  ASSERT_TRUE(write_update_pause(reg, "a", "b"));
  DecisionEnv e = env(reg);
  // 60 days before 1 August is 2 June, which the clock has already passed, so the standing pause
  // is removed although day 10.4 alone would call for a hold.
  e.eol_date = [] { return std::optional<sys_days>(sys_days(year(2025) / 8 / 1)); };
  ASSERT_TRUE(run_decision_engine(db, e));
  EXPECT_NE(log().find("EOL Safety Ceiling: OS is within 60 days of EOL (2025-08-01) -> Clearing pause."),
            std::string::npos);
  EXPECT_FALSE(reg.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue));
}

}  // namespace
}  // namespace brolt
