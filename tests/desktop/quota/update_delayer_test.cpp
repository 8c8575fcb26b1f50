// The delayer switch, the delayer and quota-and-pause status over a real
// usage.db, config.json and the shared registry store, the quota alerts they
// run, and the round trip through the service's own settings watcher and
// decision engine.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "common/byte_units.h"
#include "common/loop_usage_sums.h"
#include "common/service_log.h"
#include "desktop/core/network/metered_connection.h"
#include "desktop/core/quota/quota_pause_status.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/testing/memory_registry.h"
#include "platform/testing/recording_notifier.h"
#include "platform/update_pause.h"
#include "service/decision_engine.h"
#include "service/service_config.h"
#include "service/settings_watcher.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/config_edit_clock.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using nlohmann::json;
constexpr uint64_t GiB = 1ull << 30;
constexpr int64_t kJune1 = 1'748'736'000;  // 2025-06-01 00:00 UTC
// 30 days after kJune1, so the June cycle is exactly 30 days long and the day counts below come
// out whole.
constexpr int64_t kJuly1 = 1'751'328'000;
constexpr int64_t kDay = 86'400;

// Drives the status readers with a fake clock, an in-memory registry and a recording notifier,
// while config.json and usage.db are real files. The helpers set the clock before each read, so a
// test moves through a cycle just by passing another time.
class UpdateDelayer : public test::UsageDbTest {
 protected:
  void write_config(const json& doc) { test::write_text(config_path(), doc.dump()); }
  json config() { return json::parse(test::read_text(config_path())); }
  // Adds a row and replaces nothing, so repeated calls in one test add up. The default time is one
  // minute into the June cycle.
  void use(uint64_t bytes, int64_t at = kJune1 + 60) {
    Db db = make_db();
    add_usage(db, "app", static_cast<int64_t>(bytes), 0, at);
  }
  DelayerStatus delayer(int64_t now) {
    clock_.set_unix(now);
    return read_update_delayer_status(registry_, clock_, utc_).value();
  }
  // This read also runs the quota alerts: it can show a toast and mark the cycle as notified, so
  // the number and order of calls matter to tests that count toasts.
  QuotaAndPauseStatus quota(int64_t now) {
    clock_.set_unix(now);
    return read_quota_and_pause_status(QuotaPauseEnv{registry_, clock_, &notifier_, [] { return true; }, utc_}).value();
  }

  // A fixed zone keeps cycle boundaries and printed dates independent of the machine running the
  // tests.
  const date::time_zone* utc_ = date::locate_zone("Etc/UTC");
  MemoryRegistry registry_;
  FakeClock clock_;
  test::RecordingNotifier notifier_;
};

// Turning the delayer on only stores the flag and leaves a pause as it is. Turning it off also
// removes the pause values, even when the flag cannot be saved.
TEST_F(UpdateDelayer, SwitchStoresTheChoiceAndOffClearsThePause) {
  ASSERT_TRUE(write_update_pause(registry_, "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"));
  EXPECT_EQ(switch_windows_update_delayer(registry_, true), true);
  EXPECT_EQ(test::read_text(config_path()), "{\n  \"windows_update_delay_enabled\": true\n}");
  EXPECT_TRUE(registry_.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue));

  // With the start value gone only the end is left, so switching off has to clear a half-present
  // pause as well.
  ASSERT_TRUE(registry_.delete_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue));
  write_config({{"quota_bytes", 5}, {"zeta", {1, 2}}});
  EXPECT_EQ(switch_windows_update_delayer(registry_, false), false);
  // The keys the switch does not know about must survive the rewrite, here quota_bytes and the
  // array under zeta.
  EXPECT_EQ(config(), (json{{"quota_bytes", 5}, {"windows_update_delay_enabled", false}, {"zeta", {1, 2}}}));
  EXPECT_FALSE(registry_.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));

  // Valid JSON that is not an object has no place for the key. The document keeps its content, is
  // written back indented, and the call still returns the requested value.
  test::write_text(config_path(), "[true]");
  EXPECT_EQ(switch_windows_update_delayer(registry_, true), true);
  EXPECT_EQ(test::read_text(config_path()), "[\n  true\n]");

  // A file that does not parse is left as it is and the switch says so; off
  // still clears the pause.
  FakeClock settle;
  test::ConfigEditClock waits_on(settle);
  // The earlier switch-off removed the pause, so it is written again; otherwise the last check of
  // this test would pass without the switch doing anything.
  ASSERT_TRUE(write_update_pause(registry_, "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"));
  // Text cut off in the middle of a key, as an interrupted write would leave it. Overwriting it
  // would lose the quota that can still be read in it.
  test::write_text(config_path(), "{\"quota_bytes\": 5, \"reset_");
  auto cut = switch_windows_update_delayer(registry_, false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(),
            "Settings were not saved: " + config_path().string() + " is not valid JSON; it was left as it is.");
  EXPECT_EQ(test::read_text(config_path()), "{\"quota_bytes\": 5, \"reset_");
  EXPECT_FALSE(registry_.get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));
}

// The last stretch of a cycle begins at exactly 3 days to go, and a surplus means at least 3 GiB
// left. Both limits are inclusive. Before that stretch the stage is mid-cycle whatever the usage,
// even at 120 of 100 GiB.
TEST_F(UpdateDelayer, DelayerStatusStages) {
  struct Case {
    json config;
    uint64_t used;
    int64_t now;
    std::string stage, message;
    double remaining_gb;
  };
  const json capped = {{"quota_bytes", 100 * GiB}, {"broadband_mode", "capped"}};
  // The second case is one byte short of 3 GiB: it still prints as 3.0 GB but counts as low quota,
  // so the stage must come from bytes and not from the rounded figure. Usage over the quota gives
  // 0.0 left, not a negative number. Half a day to go prints as 0 days, again half to even.
  const std::vector<Case> cases = {
      {capped, 97 * GiB, kJuly1 - 3 * kDay, "end_cycle_surplus_unpaused",
       "Leftover Quota Opportunity: 3.0 GB remaining before reset in 3 days. Updates unpaused to use expiring quota!",
       3.0},
      {capped, 97 * GiB + 1, kJuly1 - 3 * kDay, "end_cycle_low_quota_paused",
       "Low Quota Protection: Only 3.0 GB left before reset in 3 days. Updates held to prevent throttling.", 3.0},
      {capped, 120 * GiB, kJuly1 - kDay / 2, "end_cycle_low_quota_paused",
       "Low Quota Protection: Only 0.0 GB left before reset in 0 days. Updates held to prevent throttling.", 0.0},
      {capped, 120 * GiB, kJuly1 - 3 * kDay - 9, "mid_cycle_paused",
       "Holding updates during month (Day 27 of 30). Brolt will check remaining quota 3 days before renewal on Jul "
       "01.",
       0.0},
      // 2.5 days elapsed prints as 2 (half to even).
      {capped, 0, kJune1 + 5 * kDay / 2, "mid_cycle_paused",
       "Holding updates during month (Day 2 of 30). Brolt will check remaining quota 3 days before renewal on Jul 01.",
       100.0},
      {{{"quota_bytes", 100 * GiB}, {"broadband_mode", "unlimited"}, {"windows_update_delay_enabled", false}},
       0,
       kJune1 + kDay,
       "disabled",
       "Updates download normally (delayer disabled)",
       0.0},
      {{{"quota_bytes", 100 * GiB}, {"broadband_mode", "unlimited"}},
       0,
       kJune1 + kDay,
       "unlimited",
       "Updates download normally (unmetered connection)",
       0.0},
      {json::object(), 0, kJune1 + kDay, "no_quota", "Monthly quota not configured yet", 0.0},
  };
  for (const auto& c : cases) {
    // Without a data directory of its own, each case would add its usage to the rows of the one
    // before.
    test::DataDirFixture data;
    write_config(c.config);
    // A case with zero usage writes no row and does not open the database here, so those cases
    // also cover a status read without prior usage.
    if (c.used) use(c.used);
    DelayerStatus s = delayer(c.now);
    EXPECT_EQ(s.stage, c.stage) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.remaining_gb, c.remaining_gb) << c.message;
  }
}

// A pause counts only while its end lies strictly after now; an absent, empty or unreadable end
// means no pause. Both status readers must agree on this.
TEST_F(UpdateDelayer, PauseIsActiveOnlyUntilItsEnd) {
  write_config({{"quota_bytes", 100 * GiB}, {"starting_used_bytes", 5}});
  // June 11, 00:00 UTC. An end at that same second is already over, while one 1.5 seconds later is
  // still active.
  const int64_t now = kJune1 + 10 * kDay;
  struct Case {
    std::optional<std::string> end;
    // The end is reported as stored, not converted to UTC: 02:00+03:00 on June 12 is 23:00 UTC on
    // June 11 and keeps its own offset. Only the trailing NUL of the 21-character value is
    // dropped.
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"not a time", std::nullopt},
      {"2025-06-11T00:00:00Z", std::nullopt},
      {std::string("2025-06-12T00:00:00Z\0", 21), std::string("2025-06-12T00:00:00Z")},
      {"2025-06-12T02:00:00+03:00", "2025-06-12T02:00:00+03:00"},
      {"2025-06-11t00:00:01.5z", "2025-06-11t00:00:01.5z"},
  };
  for (const auto& c : cases) {
    (void)registry_.delete_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue);
    if (c.end) { ASSERT_TRUE(registry_.set_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue, *c.end)); }
    EXPECT_EQ(quota(now).pause_end_time, c.shown) << c.end.value_or("none");
    EXPECT_EQ(quota(now).pause_active, c.shown.has_value());
    // The delayer record carries no end time, so its flag is the one thing to compare.
    EXPECT_EQ(delayer(now).pause_active, c.shown.has_value());
  }
}

// Each case fixes one rule of the quota figures: when projection begins, how values are rounded,
// which limits are inclusive, which setting wins, and what happens without a quota or on overflow.
TEST_F(UpdateDelayer, QuotaAndPauseFigures) {
  struct Case {
    std::string name;
    json config;
    uint64_t used;  // in usage.db
    int64_t now;
    // A check of its own per case, because each one looks at different fields of the status.
    std::function<void(const QuotaAndPauseStatus&)> check;
  };
  // The entered amount dates from the cycle's first second, so it counts in addition to the rows
  // recorded a minute later.
  const json capped = {{"quota_bytes", 100 * GiB},
                       {"broadband_mode", "capped"},
                       {"starting_used_bytes", GiB},
                       {"starting_used_at", kJune1}};
  // The mode is compared with its case here: "Auto" falls back to a cycle starting on the 1st,
  // while "auto" uses the learned day 15, so on June 21 the cycle started on June 15.
  const std::vector<Case> cases = {
      {"first 72 minutes", capped, GiB, kJune1 + 4320,
       [](const QuotaAndPauseStatus& s) {
         // 4320 seconds are 0.05 days. Up to that point the projection is simply the usage, 1 GiB
         // entered plus 1 GiB recorded, because dividing by so short a time would blow it up. One
         // second later 2 GiB over 0.05001 days times 30 gives about 1200 GiB.
         EXPECT_EQ(s.projected_bytes, 2 * GiB);
         EXPECT_EQ(s.days_elapsed, 0.1);  // 0.05 shown to one decimal
       }},
      {"just after", capped, GiB, kJune1 + 4321,
       [](const QuotaAndPauseStatus& s) { EXPECT_GT(s.projected_bytes, 1000 * GiB); }},
      {"last 0.05 days", capped, 0, kJuly1 - 4000,
       [](const QuotaAndPauseStatus& s) {
         // 4000 seconds are about 0.046 days, which rounds to 0.0. The dates still belong to the
         // June cycle.
         EXPECT_EQ(s.days_remaining, 0.0);
         EXPECT_EQ(s.total_cycle_days, 30.0);
         EXPECT_EQ(s.cycle_start, "Jun 01, 2025");
         EXPECT_EQ(s.next_reset, "Jul 01, 2025");
       }},
      {"projection of exactly 90 %",
       {{"quota_bytes", 100 * GiB}},
       45 * GiB,
       kJune1 + 15 * kDay,
       [](const QuotaAndPauseStatus& s) {
         // 45 GiB in 15 of 30 days projects to 90 GiB. Headroom needs a projection below 90
         // percent, so exactly 90 has none.
         EXPECT_EQ(s.projected_bytes, 90 * GiB);
         EXPECT_EQ(s.projected_percentage, 90.0);
         EXPECT_FALSE(s.has_headroom);
         EXPECT_EQ(s.current_used_percentage, 45.0);
       }},
      {"no quota",
       {{"starting_used_bytes", 3}, {"starting_used_at", kJune1}},
       7,
       kJune1 + kDay,
       [](const QuotaAndPauseStatus& s) {
         EXPECT_EQ(s.used_bytes, 10u);
         // With no quota there is nothing to divide by: both percentages stay at 0 and headroom is
         // reported, while the usage itself is still summed as 3 + 7.
         EXPECT_EQ(s.projected_percentage, 0.0);
         EXPECT_EQ(s.current_used_percentage, 0.0);
         EXPECT_TRUE(s.has_headroom);
         EXPECT_EQ(s.windows_update_stage, "no_quota");
         EXPECT_EQ(s.windows_update_message, "Monthly quota not yet configured");
       }},
      {"Auto is not auto",
       {{"quota_bytes", GiB}, {"broadband_mode", "Auto"}, {"smart_reset_day", 15}},
       0,
       kJune1 + 20 * kDay,
       [](const QuotaAndPauseStatus& s) { EXPECT_EQ(s.cycle_start, "Jun 01, 2025"); }},
      {"auto takes the learned day",
       {{"quota_bytes", GiB}, {"broadband_mode", "auto"}, {"smart_reset_day", 15}},
       0,
       kJune1 + 20 * kDay,
       [](const QuotaAndPauseStatus& s) { EXPECT_EQ(s.cycle_start, "Jun 15, 2025"); }},
      {"unlimited with the delay on",
       {{"quota_bytes", GiB}, {"broadband_mode", "unlimited"}},
       0,
       kJune1 + kDay,
       [](const QuotaAndPauseStatus& s) {
         // An unlimited plan reports a quota of 0 even though the config holds 1 GiB.
         EXPECT_EQ(s.monthly_quota_bytes, 0u);
         EXPECT_EQ(s.windows_update_message, "Unmetered \u00B7 Windows updates download normally without delay");
       }},
      {"delay off beats unlimited",
       {{"broadband_mode", "unlimited"}, {"windows_update_delay_enabled", false}},
       0,
       kJune1 + kDay,
       [](const QuotaAndPauseStatus& s) {
         // The user's own switch is looked at before the plan's mode, so the stage is disabled and
         // not unlimited.
         EXPECT_EQ(s.windows_update_stage, "disabled");
         EXPECT_EQ(s.windows_update_message, "Disabled \u00B7 Windows updates download on their own schedule");
       }},
      {"3.0001 days left",
       {{"quota_bytes", 100 * GiB}},
       0,
       kJuly1 - 259209,
       [](const QuotaAndPauseStatus& s) { EXPECT_EQ(s.windows_update_stage, "mid_cycle_paused"); }},
      {"3.0 days left",
       {{"quota_bytes", 100 * GiB}},
       0,
       kJuly1 - 259200,
       [](const QuotaAndPauseStatus& s) { EXPECT_EQ(s.windows_update_stage, "end_cycle_surplus_unpaused"); }},
      {"starting bytes count against the 3 GiB",
       {{"quota_bytes", 100 * GiB}, {"starting_used_bytes", 1}, {"starting_used_at", kJune1}},
       97 * GiB,
       kJuly1 - 259200,
       [](const QuotaAndPauseStatus& s) { EXPECT_EQ(s.windows_update_stage, "end_cycle_low_quota_paused"); }},
      {"saturating sum",
       {{"quota_bytes", GiB}, {"starting_used_bytes", UINT64_MAX - 10}, {"starting_used_at", kJune1}},
       100,
       kJune1 + kDay,
       [](const QuotaAndPauseStatus& s) {
         // Without saturation the sum of UINT64_MAX - 10 and 100 would wrap round to 89 and look
         // like almost no usage. The projection multiplies that sum further and has to stop at the
         // same ceiling.
         EXPECT_EQ(s.used_bytes, UINT64_MAX);
         EXPECT_EQ(s.projected_bytes, UINT64_MAX);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    write_config(c.config);
    if (c.used) use(c.used);
    c.check(quota(c.now));
  }

  // Without usage.db the starting bytes alone are used.
  test::DataDirFixture data;
  // The amount was entered at 00:01 on June 1 and is read on June 2, so it belongs to the current
  // cycle.
  write_config({{"quota_bytes", 100 * GiB}, {"starting_used_bytes", 12345}, {"starting_used_at", kJune1 + 60}});
  EXPECT_FALSE(fs::exists(usage_db_path()));
  EXPECT_EQ(quota(kJune1 + kDay).used_bytes, 12345u);
}

// Compares the whole text, so key order, number format and the defaults filled into the config are
// all part of the contract with whoever reads these records.
TEST_F(UpdateDelayer, RecordForm) {
  write_config({{"quota_bytes", 100 * GiB}, {"broadband_mode", "capped"}, {"reset_day", 1}});
  use(30 * GiB);
  ASSERT_TRUE(
      registry_.set_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue, std::string("2025-07-01T00:00:00Z")));
  // 30 GiB in 10 of 30 days projects to 90 GiB, written as 96636764160 bytes and 90.0 percent,
  // hence no headroom. The keys missing from the saved config appear with their defaults, such as
  // telemetry_opt_in true and smart_reset_day null.
  EXPECT_EQ(to_json(quota(kJune1 + 10 * kDay)).text,
            "{\"monthly_quota_bytes\":107374182400,\"used_bytes\":32212254720,\"projected_bytes\":96636764160,"
            "\"projected_percentage\":90.0,\"current_used_percentage\":30.0,\"days_elapsed\":10.0,"
            "\"days_remaining\":20.0,\"total_cycle_days\":30.0,\"cycle_start\":\"Jun 01, 2025\",\"next_reset\":"
            "\"Jul 01, 2025\",\"has_headroom\":false,\"pause_active\":true,\"pause_end_time\":"
            "\"2025-07-01T00:00:00Z\",\"service_running\":true,\"broadband_mode\":\"capped\",\"config\":{"
            "\"quota_bytes\":107374182400,\"quota_gb\":100.0,\"reset_day\":1,\"telemetry_opt_in\":true,"
            "\"broadband_mode\":\"capped\",\"quota_setup_completed\":false,\"starting_used_bytes\":0,"
            "\"smart_reset_day\":null,\"windows_update_delay_enabled\":true},\"windows_update_delay_enabled\":true,"
            "\"windows_update_stage\":\"mid_cycle_paused\",\"windows_update_message\":\"Holding updates during month "
            "(Day 10 of 30). Brolt will check remaining quota 3 days before renewal on Jul 01.\"}");
  // The same moment as above, seen by the delayer: 100 minus 30 leaves 70.0 GB.
  EXPECT_EQ(to_json(delayer(kJune1 + 10 * kDay)).text,
            "{\"enabled\":true,\"pause_active\":true,\"stage\":\"mid_cycle_paused\",\"message\":\"Holding updates "
            "during month (Day 10 of 30). Brolt will check remaining quota 3 days before renewal on Jul 01.\","
            "\"remaining_gb\":70.0,\"days_remaining\":20.0}");
}

TEST_F(UpdateDelayer, QuotaAlertsShowOncePerCycleThroughTheStatus) {
  write_config({{"quota_bytes", 100 * GiB}, {"broadband_mode", "capped"}});
  use(79 * GiB);
  quota(kJune1 + 20 * kDay);
  EXPECT_TRUE(notifier_.shown().empty());
  // 79 + 2 makes 81 GiB, over the first threshold. The read a day later finds the cycle already
  // marked and stays silent.
  use(2 * GiB);
  quota(kJune1 + 20 * kDay);
  quota(kJune1 + 21 * kDay);
  // Now 91 GiB, so the 90 percent warning follows once, although the 80 percent alert was already
  // shown.
  use(10 * GiB);
  quota(kJune1 + 22 * kDay);
  quota(kJune1 + 23 * kDay);
  auto shown = notifier_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "Brolt Quota Alert (80%)");
  EXPECT_EQ(shown[0].second, "You have reached 81.0% of your monthly data quota (81.0 GB / 100.0 GB).");
  EXPECT_EQ(shown[1].first, "Brolt Quota Warning (90%)");
  // The next cycle alerts again.
  use(95 * GiB, kJuly1 + 60);
  // The July cycle has a row of its own. Its 95 GiB skip straight to the warning, which adds one
  // toast and not two.
  quota(kJuly1 + kDay);
  EXPECT_EQ(notifier_.shown().size(), 3u);
}

// The burn window's unpause clears the pause exactly when the service's
// decision engine would clear it too: its next run keeps it cleared. Where
// the engine would pause again, the unpause is refused and changes nothing.
// Both status commands show the stage the two act on, on the same figures:
// the usage entered with the plan counts for all of them, in its own cycle.
TEST_F(UpdateDelayer, TheBurnWindowUnpauseAgreesWithTheServicesNextRun) {
  set_service_log_echo(false);
  // The desktop's calls and the service's engine work on this one store, so the engine sees just
  // what the unpause left there.
  auto store = make_system_registry();
  TelemetryThrottle throttle{21600};
  DecisionEnv engine{clock_, *store, nullptr, [] { return std::string("ethernet"); }, &throttle};
  struct Case {
    const char* name;
    json config;
    uint64_t used;
    int64_t now;
    const char* refusal;   // null: unpaused
    uint64_t entered = 0;  // the entered usage that counts now
  };
  const json plan = {{"quota_bytes", 100 * GiB}, {"reset_day", 1}, {"telemetry_opt_in", false}};
  // Copies the plan and lays the extra keys over it, so the shared plan stays unchanged for the
  // next case.
  auto with = [&plan](json extra) {
    json c = plan;
    c.update(extra);
    return c;
  };
  // The cases sit on both sides of the two limits, 3 GiB left and 3 days to go, and then vary when
  // the 4 GiB were entered. With 95 GiB recorded the entered amount decides: counted, 1 GiB is
  // left and the unpause is refused; from last cycle, 5 GiB are left and it goes through.
  const Case cases[] = {
      {"surplus in the last days", plan, 10 * GiB, kJuly1 - 2 * kDay, nullptr},
      {"exactly 3 GB left, 3 days to go", plan, 97 * GiB, kJuly1 - 3 * kDay, nullptr},
      {"less than 3 GB left", plan, 97 * GiB + 1, kJuly1 - 2 * kDay, kUnpauseLowQuota},
      {"mid-cycle", plan, 10 * GiB, kJune1 + 10 * kDay, kUnpauseBeforeBurnWindow},
      {"3 days and a second to go", plan, 10 * GiB, kJuly1 - 3 * kDay - 1, kUnpauseBeforeBurnWindow},
      // Shown as 3.0 days left, and still mid-cycle.
      {"3 days and an hour to go", plan, 10 * GiB, kJuly1 - 3 * kDay - 3600, kUnpauseBeforeBurnWindow},
      // 4 GB entered as the cycle's use a little before the database's 95 GB
      // were recorded: 1 GB left.
      {"entered this cycle", with({{"starting_used_bytes", 4 * GiB}, {"starting_used_at", kJune1 + 30}}), 95 * GiB,
       kJuly1 - 2 * kDay, kUnpauseLowQuota, 4 * GiB},
      {"entered at the cycle's first second", with({{"starting_used_bytes", 4 * GiB}, {"starting_used_at", kJune1}}),
       95 * GiB, kJuly1 - 2 * kDay, kUnpauseLowQuota, 4 * GiB},
      {"entered last cycle", with({{"starting_used_bytes", 4 * GiB}, {"starting_used_at", kJune1 - 1}}), 95 * GiB,
       kJuly1 - 2 * kDay, nullptr},
      // A plan saved before the moment was recorded keeps counting its amount.
      {"entered, no moment", with({{"starting_used_bytes", 4 * GiB}}), 95 * GiB, kJuly1 - 2 * kDay, kUnpauseLowQuota,
       4 * GiB},
      {"entered, moment of another type", with({{"starting_used_bytes", 4 * GiB}, {"starting_used_at", "2025-06-05"}}),
       95 * GiB, kJuly1 - 2 * kDay, kUnpauseLowQuota, 4 * GiB},
      {"delayer off", with({{"windows_update_delay_enabled", false}}), 10 * GiB, kJune1 + 10 * kDay, nullptr},
      {"unlimited", with({{"broadband_mode", "unlimited"}}), 10 * GiB, kJune1 + 10 * kDay, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    Db db = make_db();
    // The cases share one database, so the rows of the previous case have to go first.
    ASSERT_TRUE(db.exec("DELETE FROM usage_events"));
    add_usage(db, "app", static_cast<int64_t>(c.used), 0, kJune1 + 60);
    clock_.set_unix(c.now);
    // Every case begins paused. An earlier case may have cleared the values, and a refusal can
    // only be seen to change nothing if there is something to keep.
    ASSERT_TRUE(write_update_pause(*store, "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"));

    const QuotaAndPauseStatus shown =
        read_quota_and_pause_status(QuotaPauseEnv{*store, clock_, nullptr, {}, utc_}).value();
    const DelayerStatus delayer = read_update_delayer_status(*store, clock_, utc_).value();
    EXPECT_EQ(delayer.stage, shown.windows_update_stage);
    // The amount is shown as 0 when it was entered in another cycle, so the page does not list
    // usage that the total leaves out.
    EXPECT_EQ(shown.config.starting_used_bytes, c.entered);
    EXPECT_EQ(shown.used_bytes, c.used + c.entered);
    // Where the stage is the cycle's, the quota tab offers the unpause on it alone.
    const std::string& stage = shown.windows_update_stage;
    // With the delayer off or an unlimited plan the unpause succeeds although the stage is not the
    // surplus one, so the equivalence checked below holds for cycle stages alone.
    const bool cycle_stage = stage.starts_with("mid_cycle") || stage.starts_with("end_cycle");

    Status st = unpause_for_quota_burn(*store, clock_, utc_);
    // Read before the engine runs, so that the effect of the unpause can be told from the
    // engine's.
    const bool paused_after_unpause = store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue) &&
                                      store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue);
    ASSERT_TRUE(run_decision_engine(db, engine));
    const bool paused_after_engine = store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue) &&
                                     store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseStartValue);
    if (cycle_stage) { EXPECT_EQ(stage == "end_cycle_surplus_unpaused", st.has_value()) << stage; }
    EXPECT_EQ(config(), c.config);  // read as it is, whatever it holds
    if (c.refusal) {
      // The two refusals are told apart by their text: too little quota left, or too early in the
      // cycle.
      EXPECT_EQ(st.error(), c.refusal);
      EXPECT_TRUE(paused_after_unpause);
      EXPECT_TRUE(paused_after_engine);
    } else {
      EXPECT_TRUE(st) << st.error();
      EXPECT_FALSE(paused_after_unpause);
      // The engine has just decided on the same clock, rows and config. A pause here would mean
      // that the service undoes what the user was allowed to do.
      EXPECT_FALSE(paused_after_engine);
    }
  }
  set_service_log_echo(true);
}

// Fails both queries, so the totals that use it can get their figure from nothing but the recorded
// rows and the entered amount.
class NoSystemUsage final : public NetworkUsageSource {
 public:
  Result<ProfileUsage> profile_usage(int64_t, int64_t) override { return fail("none"); }
  Result<std::vector<AttributedUsage>> attributed_usage(int64_t, int64_t) override { return fail("none"); }
};

// The usage entered with the plan stands for the cycle's use up to its
// moment: every reader adds it to the rows recorded from that moment on, in
// the cycle holding the moment, and to nothing else. The quota status and
// its alerts, the delayer status, the usage totals, the record the pages get,
// the burn window's unpause, and the service's sums (plain and through the
// loop's roll-up) and decision engine all give one figure.
TEST_F(UpdateDelayer, EveryReaderCountsTheEnteredUsageFromItsMoment) {
  set_service_log_echo(false);
  constexpr int64_t kMoment = kJune1 + 19 * kDay;  // June 20
  constexpr int64_t kNow = kJuly1 - 2 * kDay;      // June 29: the burn window
  // Chosen so that a wrong sum changes the outcome. The right 42 GiB are 58 percent with 30 GiB
  // left: no alert, unpause granted. Counting the earlier rows too gives 70.5 GiB, 97.9 percent
  // with 1.5 GiB left: an alert and a refusal.
  constexpr uint64_t kQuota = 72 * GiB;
  struct Case {
    const char* name;
    json entered;            // starting_used_bytes and starting_used_at, if any
    uint64_t used;           // what every reader counts
    // Differs from what the config holds when the moment lies in another cycle: the amount is then
    // shown as 0.
    uint64_t shown_entered;  // the amount the pages get
  };
  const uint64_t before = 28 * GiB + GiB / 2;  // June 10, before the moment
  const uint64_t after = 2 * GiB;              // at the moment and on June 22
  const json forty = {{"starting_used_bytes", 40 * GiB}};
  // Takes any JSON value as the moment, so text and negative numbers can be tried as well as real
  // times.
  auto at = [&forty](json moment) {
    json e = forty;
    e["starting_used_at"] = std::move(moment);
    return e;
  };
  // A moment inside the cycle splits the rows, and only those from it on are added. A moment in
  // another cycle voids the amount. A missing, mistyped or negative moment cannot split anything,
  // so the amount and all of the cycle's rows count.
  const Case cases[] = {
      {"entered this cycle: the rows from its moment on", at(kMoment), 40 * GiB + after, 40 * GiB},
      {"entered at the cycle's first second", at(kJune1), 40 * GiB + before + after, 40 * GiB},
      {"entered last cycle", at(kJune1 - 11 * kDay), before + after, 0},
      {"entered in a later cycle", at(kJuly1 + kDay), before + after, 0},
      // Plans saved before the moment was kept read as they always did.
      {"entered without a moment", forty, 40 * GiB + before + after, 40 * GiB},
      {"a moment of another type", at("2025-06-20"), 40 * GiB + before + after, 40 * GiB},
      {"a negative moment", at(-5), 40 * GiB + before + after, 40 * GiB},
      // The clock was put back after the save: the rows before the moment
      // are still those the amount holds.
      {"a moment after now", at(kNow + 3600), 40 * GiB, 40 * GiB},
      {"no amount, a moment", {{"starting_used_bytes", 0}, {"starting_used_at", kMoment}}, before + after, 0},
      {"no amount", json::object(), before + after, 0},
  };
  auto store = make_system_registry();
  NoSystemUsage no_system;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    json cfg = {{"quota_bytes", kQuota}, {"reset_day", 1}, {"broadband_mode", "capped"}, {"telemetry_opt_in", false}};
    cfg.update(c.entered);
    write_config(cfg);
    Db db = make_db();
    add_usage(db, "app", static_cast<int64_t>(7 * GiB), 0, kJune1 - 5 * kDay);  // the last cycle's
    add_usage(db, "app", static_cast<int64_t>(before), 0, kJune1 + 9 * kDay);
    // This row falls exactly on the moment and must be counted, which makes the lower limit
    // inclusive.
    add_usage(db, "app", static_cast<int64_t>(GiB), 0, kMoment);
    add_usage(db, "app", static_cast<int64_t>(GiB), 0, kJune1 + 21 * kDay);
    clock_.set_unix(kNow);
    // The values are unsigned, so usage above the quota has to be caught before subtracting.
    const uint64_t left = c.used > kQuota ? 0 : kQuota - c.used;

    test::RecordingNotifier notifier;
    const QuotaAndPauseStatus q =
        read_quota_and_pause_status(QuotaPauseEnv{*store, clock_, &notifier, {}, utc_}).value();
    EXPECT_EQ(q.used_bytes, c.used);
    EXPECT_EQ(q.config.starting_used_bytes, c.shown_entered);
    // An alert only for what is really used: 97.9 % where the amount and the
    // rows before its moment would both count.
    const bool alert = static_cast<double>(c.used) >= 0.8 * static_cast<double>(kQuota);
    // The limit is 57.6 GiB: cases at 70.5 GiB show one toast, those at 42, 40 or 30.5 GiB show
    // none.
    EXPECT_EQ(notifier.shown().size(), alert ? 1u : 0u);

    const DelayerStatus d = read_update_delayer_status(*store, clock_, utc_).value();
    EXPECT_EQ(d.remaining_gb, round_tenth(in_gib(left)));
    EXPECT_EQ(d.stage, q.windows_update_stage);

    auto totals = plan_usage_totals(read_config(), no_system, kNow, utc_, std::nullopt);
    ASSERT_TRUE(totals) << totals.error();
    EXPECT_EQ(totals->cycle_bytes, c.used);
    EXPECT_EQ(config_as_shown(read_config(), kNow, utc_).starting_used_bytes, c.shown_entered);

    auto service_cfg = parse_service_config(test::read_text(config_path()));
    ASSERT_TRUE(service_cfg) << service_cfg.error();
    // No prepared sums are passed here, so this is the plain path.
    EXPECT_EQ(plan_cycle_usage(db, *service_cfg, clock_, nullptr, utc_)->used_bytes, c.used);
    LoopUsageSums sums;
    // The sums have not been built yet, and the answer must already be right, since the service
    // can be asked before the roll-up is ready.
    EXPECT_EQ(plan_cycle_usage(db, *service_cfg, clock_, &sums, utc_)->used_bytes, c.used);
    // Builds the roll-up in small steps until a step reports that nothing is left to do.
    while (sums.build_step(db, 2).value()) {}
    ASSERT_TRUE(sums.built());
    EXPECT_EQ(plan_cycle_usage(db, *service_cfg, clock_, &sums, utc_)->used_bytes, c.used);
    // Without this check the comparison above could pass on the plain path and say nothing about
    // the roll-up.
    EXPECT_EQ(sums.last_source(), LoopUsageSums::Source::Rollup);

    // The burn window's unpause and the service's next run agree with the figure.
    ASSERT_TRUE(write_update_pause(*store, "2025-06-01T00:00:00Z", "2025-07-01T00:00:00Z"));
    Status st = unpause_for_quota_burn(*store, clock_, utc_);
    // Exactly 3 GiB left would still be granted, the same inclusive limit the delayer's stage
    // uses.
    EXPECT_EQ(st.has_value(), left >= 3 * GiB) << (st ? "" : st.error());
    TelemetryThrottle throttle{21600};
    DecisionEnv engine{clock_, *store, nullptr, [] { return std::string("ethernet"); }, &throttle};
    ASSERT_TRUE(run_decision_engine(db, engine));
    // The engine's own figure is visible only in its log line; 42 GiB must appear there as
    // used=42.00 GB.
    EXPECT_NE(test::read_text(service_log_path()).find(fmt::format("used={:.2f} GB", in_gib(c.used))),
              std::string::npos);
    // The pause survives the unpause and the engine's run only where less than 3 GiB are left.
    EXPECT_EQ(store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue).has_value(), left < 3 * GiB);
  }
  set_service_log_echo(true);
}

// Plays the desktop and the service against each other through the two things they share,
// config.json and the registry store. Each tick stands for the service noticing what the desktop
// has changed since the last one.
TEST_F(UpdateDelayer, TheServiceFollowsTheDesktopsSwitches) {
  set_service_log_echo(false);
  auto store = make_system_registry();
  // The saved original state says that this profile's cost was 0 before the metered mode was used,
  // and the mode is now off, so the service has a cost to restore.
  write_config({{"quota_bytes", 100 * GiB},
                {"reset_day", 1},
                {"telemetry_opt_in", false},
                {"metered_connection_enabled", false},
                {"metered_mode_original_state",
                 {{"profile_guid", "{4D36E972-E325-11CE-BFC1-08002BE10318}"}, {"original_cost", 0}}}});
  Db db = make_db();
  add_usage(db, "app", static_cast<int64_t>(10 * GiB), 0, kJune1 + 60);
  clock_.set_unix(kJune1 + 10 * kDay);
  TelemetryThrottle throttle{21600};
  DecisionEnv env{clock_, *store, nullptr, [] { return std::string("ethernet"); }, &throttle};
  // The profile costs live in a store apart from the update pause, so the two halves of the test
  // cannot disturb each other.
  MemoryRegistry profiles_store;
  auto profiles = make_registry_metered_profiles(profiles_store);
  // The watcher runs the engine through this callback, so a tick can lead to a new pause decision.
  SettingsWatcher watcher(*profiles, [&] { return run_decision_engine(db, env); });

  watcher.tick();  // mid-cycle: the service pauses updates
  EXPECT_TRUE(read_update_delayer_status(*store, clock_, utc_)->pause_active);
  // The service pauses up to the next reset, which is why the end is July 1.
  EXPECT_EQ(read_quota_and_pause_status(QuotaPauseEnv{*store, clock_, nullptr, {}, utc_})->pause_end_time,
            "2025-07-01T00:00:00Z");

  switch_windows_update_delayer(*store, false);  // the desktop clears it at once...
  EXPECT_FALSE(store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));
  watcher.tick();  // ...and the service, seeing the file change, keeps it cleared
  EXPECT_FALSE(store->get_value(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue));
  // The log line shows that the engine ran and took the disabled branch; a missing pause alone
  // could also mean that it never ran.
  EXPECT_NE(test::read_text(service_log_path()).find("Decision: Windows Update Delayer disabled by user config"),
            std::string::npos);

  // The desktop only stores the flag here. The pause comes back through the service's tick, with
  // the same end as before.
  switch_windows_update_delayer(*store, true);
  watcher.tick();
  EXPECT_EQ(store->get_string(Hive::LocalMachine, kUpdateSettingsKey, kPauseEndValue), "2025-07-01T00:00:00Z");

  // The metered switch drops the old profile's restore state, so the service
  // no longer writes that profile's cost.
  test::WindowsMachine m;
  m.profile = test::profile_line("Office", "Unrestricted", false);
  m.profile_after_elevated = test::profile_line("Office", "Fixed", false);
  // Any cost other than the saved 0 will do: the next tick has to put 0 back.
  ASSERT_TRUE(profiles->set_user_cost("{4D36E972-E325-11CE-BFC1-08002BE10318}", 2));
  watcher.tick();
  EXPECT_EQ(profiles->user_cost("{4D36E972-E325-11CE-BFC1-08002BE10318}"), 0u);  // the service restores the original
  ASSERT_EQ(apply_metered_connection_mode(*m.tools, clock_, true), true);
  // Set to 1 after the switch dropped the saved state. If the service still held on to that state,
  // the tick would turn this back into 0.
  ASSERT_TRUE(profiles->set_user_cost("{4D36E972-E325-11CE-BFC1-08002BE10318}", 1));
  watcher.tick();
  EXPECT_EQ(profiles->user_cost("{4D36E972-E325-11CE-BFC1-08002BE10318}"), 1u);
  // The desktop's switch writes its flag into the same config.json that the watcher reads.
  EXPECT_EQ(config()["metered_connection_enabled"], true);
  set_service_log_echo(true);
}

}  // namespace
}  // namespace brolt
