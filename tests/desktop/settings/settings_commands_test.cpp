#include <ctime>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/settings/settings_file.h"
#include "tests/support/child_process.h"
#include "tests/support/config_edit_clock.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using nlohmann::json;

class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() {
    data_.env().unset("DBUS_SESSION_BUS_ADDRESS");
    auto registry = std::make_shared<CommandRegistry>();
    install_config_commands(*registry);
    install_settings_commands(*registry);
    install_quota_commands(*registry);
    install_usage_commands(*registry);
    dispatcher_ = std::make_unique<CommandDispatcher>(registry);
  }
  CommandAnswer call(std::string name, json args = json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    dispatcher_->dispatch({std::move(name), std::move(args), "main"},
                          [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    return future.get();
  }
  json value(std::string name, json args = json::object()) {
    CommandAnswer a = call(std::move(name), std::move(args));
    EXPECT_TRUE(a.ok) << a.value;
    return json::parse(a.ok ? a.value : "null");
  }
  json config_file() { return json::parse(test::read_text(config_path())); }
  void write_config(const std::string& text) {
    fs::create_directories(config_path().parent_path());
    test::write_text(config_path(), text);
  }

  test::DataDirFixture data_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(SettingsCommandsTest, QuotaPlanCommandsWriteAndAnswer) {
  json c = value("save_quota_plan", {{"isUnlimited", true}, {"quotaGb", 500}, {"startingUsedGb", 3}});
  EXPECT_EQ(c["quota_gb"], 0.0);
  EXPECT_EQ(config_file()["broadband_mode"], "unlimited");
  EXPECT_EQ(config_file()["quota_bytes"], 0);
  EXPECT_EQ(config_file()["starting_used_bytes"], 0);
  EXPECT_EQ(config_file()["reset_day"], 1);

  // An unlimited plan keeps answering the stored quota here, unlike read_config.
  CommandAnswer a = call("save_brolt_config", {{"quotaGb", 99.9}, {"resetDay", 9}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_NE(a.value.find("\"quota_bytes\":107266808217,\"quota_gb\":99.9,\"reset_day\":9"), std::string::npos)
      << a.value;
  EXPECT_EQ(value("get_brolt_config")["quota_bytes"], 0);

  c = value("save_quota_plan", {{"isUnlimited", false}, {"quotaGb", 140}, {"startingUsedGb", -2}});
  EXPECT_EQ(c["quota_bytes"], 150323855360u);
  EXPECT_EQ(c["reset_day"], 1);
  EXPECT_EQ(c["starting_used_bytes"], 0);
  EXPECT_EQ(c["quota_setup_completed"], true);

  EXPECT_EQ(value("save_broadband_mode", {{"mode", "weekly"}}), "weekly");
  EXPECT_EQ(config_file()["broadband_mode"], "weekly");

  EXPECT_EQ(value("sync_smart_quota_renewal", {{"renewalDate", "2025-03-15T23:30:00-05:00"}}), 15);
  EXPECT_EQ(config_file()["smart_reset_day"], 15);
  EXPECT_EQ(value("sync_smart_quota_renewal", {{"renewalDate", "March 15, 2025"}}), nullptr);
  EXPECT_FALSE(config_file().contains("smart_reset_day"));
}

// Every settings command reports a file it could not read, and leaves it.
TEST_F(SettingsCommandsTest, SavesOverTextThatDoesNotParseFailAndKeepIt) {
  FakeClock settle;
  test::ConfigEditClock waits_on(settle);
  const std::string cut = R"({"quota_bytes":107374182400,"reset_day":15,"quota_setup_completed":true,"broa)";
  write_config(cut);
  const std::pair<const char*, json> saves[] = {
      {"save_quota_plan", {{"isUnlimited", false}, {"quotaGb", 10}}},
      {"save_brolt_config", {{"quotaGb", 10}, {"resetDay", 2}}},
      {"save_broadband_mode", {{"mode", "capped"}}},
      {"sync_smart_quota_renewal", {{"renewalDate", "2025-03-15"}}},
      {"save_location_and_isp", {{"isp", "WE"}}},
      {"record_beta_consent", {{"timestamp", "2026-01-05T10:00:00.000Z"}}},
      {"set_telemetry_opt_in", {{"enabled", false}}},
  };
  for (const auto& [name, args] : saves) {
    CommandAnswer a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value,
              "Settings were not saved: " + config_path().string() + " is not valid JSON; it was left as it is.")
        << name;
    EXPECT_EQ(test::read_text(config_path()), cut) << name;
  }
}

TEST_F(SettingsCommandsTest, LocationConsentAndMeta) {
  write_config(R"({"country_code":"EG","telemetry_opt_in":"false","beta_consent_acknowledged_at":5})");
  EXPECT_EQ(value("get_connection_meta")["country"], "EG");
  EXPECT_EQ(value("get_telemetry_opt_in"), false);  // a consent that cannot be read is none
  EXPECT_EQ(value("get_beta_consent_status"), nullptr);

  write_config(R"({"country":null,"country_code":"EG","district":""})");
  json meta = value("get_connection_meta");
  EXPECT_EQ(meta["country"], nullptr);
  EXPECT_EQ(meta["district"], "");

  EXPECT_EQ(value("save_location_and_isp", {{"district", "EG-0101"}, {"isp", "Unknown"}, {"country", "Egypt"}}),
            nullptr);
  EXPECT_EQ(config_file(), (json{{"country", "Egypt"}, {"country_code", "EG"}, {"district", ""}}));

  EXPECT_EQ(value("set_telemetry_opt_in", {{"enabled", false}}), nullptr);
  EXPECT_EQ(value("get_telemetry_opt_in"), false);
  EXPECT_EQ(value("record_beta_consent", {{"timestamp", "2025-01-01T00:00:00Z"}}), nullptr);
  EXPECT_EQ(value("record_beta_consent", {{"timestamp", "2025-02-01T00:00:00Z"}}), nullptr);
  EXPECT_EQ(value("get_beta_consent_status"), "2025-02-01T00:00:00Z");
}

// Another program empties config.json and, more than a second later, writes
// it again through the same descriptor, while the pages save twice: the plan,
// the set-up flag and the consent survive every round, and every save lands.
TEST_F(SettingsCommandsTest, SavesWhileAnotherProgramRewritesTheFileLoseNothing) {
  using namespace std::chrono_literals;
  const std::string whole =
      R"({"quota_bytes":107374182400,"quota_setup_completed":true,"reset_day":15,"telemetry_opt_in":false})";
  constexpr int kRounds = 40;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    write_config(whole);
    value("get_brolt_config");  // the pages' refresh reads it whole
    test::ChildProcess writer(
        {"/bin/sh", "-c", "exec 3>\"$1\"; sleep 1.2; printf '%s' \"$2\" >&3", "sh", config_path().string(), whole}, {},
        data_.dir());
    ASSERT_TRUE(test::eventually([&] { return file_stamp(config_path()).size == 0; }, 10s));
    const std::string district = "EG-" + std::to_string(1000 + round);
    CommandAnswer location;
    std::thread other_page([&] { location = call("save_location_and_isp", {{"district", district}}); });
    CommandAnswer consent = call("record_beta_consent", {{"timestamp", std::to_string(round)}});
    other_page.join();
    ASSERT_EQ(writer.wait(10s), 0);
    EXPECT_TRUE(location.ok) << location.value;
    EXPECT_TRUE(consent.ok) << consent.value;
    json after = json::parse(test::read_text(config_path()), nullptr, false);
    const bool kept = after.is_object() && after.value("quota_bytes", 0ULL) == 107374182400ULL &&
                      after.value("reset_day", 0) == 15 && after.value("quota_setup_completed", false) &&
                      after.value("telemetry_opt_in", true) == false && after.value("district", "") == district &&
                      after.value("beta_consent_acknowledged_at", "") == std::to_string(round);
    if (!kept) {
      ++lost;
      ADD_FAILURE() << after.dump();
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRounds;
}

// The usage entered with the plan is the cycle's use up to the save, this
// machine's rows before it included: the totals, the quota status and the
// record the pages get count it with the rows recorded from then on, in the
// cycle it was entered in and in no other; an amount saved before its moment
// was kept counts as it always did. Saving the plan raises no alert of its
// own.
TEST_F(SettingsCommandsTest, UsageEnteredWithThePlanCountsInItsOwnCycle) {
  constexpr uint64_t GiB = 1ull << 30;
  const unsigned day = test::reset_day_away_from_today();
  const std::time_t before = std::time(nullptr);
  auto db = open_usage_db(usage_db_path());
  ASSERT_TRUE(db) << db.error();
  auto record = [&](uint64_t bytes, int64_t at) {
    auto st = db->prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('app', ?1, 0, ?2)");
    ASSERT_TRUE(st);
    st->bind_all(static_cast<int64_t>(bytes), at);
    ASSERT_TRUE(st->run());
  };
  // This machine's 28.5 GB of the cycle, an hour before the plan is saved
  // with the provider's 40 GB: 53 % of 75 GB, not 91 %.
  record(28 * GiB + GiB / 2, before - 3600);
  const json plan = {{"isUnlimited", false}, {"quotaGb", 75}, {"resetDay", day}, {"startingUsedGb", 40}};
  value("save_quota_plan", plan);
  const int64_t at = config_file()["starting_used_at"];
  EXPECT_GE(at, before);
  EXPECT_LE(at, std::time(nullptr));
  auto counted = [&] {
    json q = value("get_quota_and_pause_status");
    EXPECT_EQ(q["config"]["starting_used_bytes"], value("get_brolt_config")["starting_used_bytes"]);
    return std::tuple{value("get_network_usage_totals")["cycle_bytes"].get<uint64_t>(), q["used_bytes"].get<uint64_t>(),
                      q["config"]["starting_used_bytes"].get<uint64_t>()};
  };
  EXPECT_EQ(counted(), std::tuple(40 * GiB, 40 * GiB, 40 * GiB));
  auto alerts = [&] {
    auto table = db->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'quota_alert_history'");
    return table && *table ? db->query_int64("SELECT COUNT(*) FROM quota_alert_history").value_or(-1) : 0;
  };
  EXPECT_EQ(alerts(), 0);

  // What is recorded from the save on counts too.
  record(GiB, at);
  EXPECT_EQ(counted(), std::tuple(41 * GiB, 41 * GiB, 40 * GiB));
  // The plan edited with the used field left as the set-up dialog shows it
  // ("40.0"): the amount keeps its moment, and the row since still counts.
  json edited = plan;
  edited["quotaGb"] = 80;
  edited["startingUsedGb"] = 40.0;
  value("save_quota_plan", edited);
  EXPECT_EQ(config_file()["starting_used_at"], at);
  EXPECT_EQ(config_file()["starting_used_bytes"], 40 * GiB);
  EXPECT_EQ(counted(), std::tuple(41 * GiB, 41 * GiB, 40 * GiB));
  value("save_quota_plan", plan);
  EXPECT_EQ(config_file()["starting_used_at"], at);

  json doc = config_file();
  doc["starting_used_at"] = at - 40 * 86400;  // a cycle that is over
  write_config(doc.dump());
  EXPECT_EQ(counted(), std::tuple(29 * GiB + GiB / 2, 29 * GiB + GiB / 2, uint64_t{0}));
  doc.erase("starting_used_at");  // a plan saved before the moment was kept
  write_config(doc.dump());
  EXPECT_EQ(counted(), std::tuple(69 * GiB + GiB / 2, 69 * GiB + GiB / 2, 40 * GiB));
  EXPECT_EQ(alerts(), 1);  // 92.7 %: the old rule, as such files always read
  // Such a plan saved with only the quota changed, the amount left as the
  // dialog shows it: still no moment, and none of the cycle's rows lost.
  edited["startingUsedGb"] = 40.0;
  value("save_quota_plan", edited);
  EXPECT_FALSE(config_file().contains("starting_used_at"));
  EXPECT_EQ(config_file()["starting_used_bytes"], 40 * GiB);
  EXPECT_EQ(config_file()["quota_bytes"], 80 * GiB);
  EXPECT_EQ(counted(), std::tuple(69 * GiB + GiB / 2, 69 * GiB + GiB / 2, 40 * GiB));
  // Another amount typed: it holds the cycle's use up to now.
  edited["startingUsedGb"] = 45;
  value("save_quota_plan", edited);
  EXPECT_GE(config_file()["starting_used_at"].get<int64_t>(), at);
  EXPECT_EQ(std::get<2>(counted()), 45 * GiB);

  // Typed again once its cycle is over, the amount is this cycle's, from now.
  doc["starting_used_at"] = at - 40 * 86400;
  write_config(doc.dump());
  value("save_quota_plan", plan);
  const int64_t stamped = config_file()["starting_used_at"];
  EXPECT_GE(stamped, at);
  const uint64_t since = stamped == at ? GiB : 0;  // the row recorded at the first save's second
  EXPECT_EQ(counted(), std::tuple(40 * GiB + since, 40 * GiB + since, 40 * GiB));

  value("save_quota_plan", {{"isUnlimited", false}, {"quotaGb", 75}, {"resetDay", day}});
  EXPECT_FALSE(config_file().contains("starting_used_at"));
  EXPECT_EQ(counted(), std::tuple(29 * GiB + GiB / 2, 29 * GiB + GiB / 2, uint64_t{0}));

  // Entered 10 days ago (the cycle began 14 to 17 days ago); saved again with
  // the field left as shown but a reset day 5 to 8 days ago, past that
  // moment: the amount is the new cycle's, from now, not dropped.
  doc = config_file();
  doc["starting_used_bytes"] = 40 * GiB;
  doc["starting_used_at"] = at - 10 * 86400;
  write_config(doc.dump());
  EXPECT_EQ(std::get<2>(counted()), 40 * GiB);
  const std::time_t five_days_ago = std::time(nullptr) - 5 * 86400;
  std::tm then{};
  localtime_r(&five_days_ago, &then);
  json moved = plan;
  moved["resetDay"] = std::min(then.tm_mday, 28);
  moved["startingUsedGb"] = 40.0;
  value("save_quota_plan", moved);
  EXPECT_GE(config_file()["starting_used_at"].get<int64_t>(), at);
  EXPECT_EQ(std::get<2>(counted()), 40 * GiB);
}

TEST_F(SettingsCommandsTest, UsageAndIdentityWithoutADatabase) {
  write_config(R"({"starting_used_bytes":5000,"starting_used_at":0})");
  json t = value("get_network_usage_totals", {{"timeframe", "weekly"}});
  EXPECT_EQ(t["weekly_bytes"], 0);
  EXPECT_EQ(t["cycle_bytes"], 0);  // entered in a cycle long over
  EXPECT_EQ(t["lifetime_bytes"], 0);
  EXPECT_EQ(t["top_processes"], json::array());
  EXPECT_EQ(value("get_latency_history"), json::array());
  CommandAnswer rollup = call("get_daily_device_usage_rollup");
  EXPECT_FALSE(rollup.ok);
  EXPECT_EQ(rollup.value, "Database file not found at " + usage_db_path().string());

  json status = value("get_outage_detector_status");
  EXPECT_EQ(status["active_notification"], nullptr);
  std::string id = status["device_id"];
  EXPECT_EQ(id.rfind("brolt_anon_", 0), 0u);
  EXPECT_EQ(value("get_anonymous_device_id"), id);
  EXPECT_EQ(value("get_device_identity")["device_id"], id);
  EXPECT_EQ(value("get_device_hardware_id_cmd").get<std::string>().size(), 64u);
  EXPECT_EQ(value("dismiss_outage_notification", {{"notificationId", 3}}), nullptr);

  EXPECT_EQ(value("set_user_id", {{"userId", "u1"}}), nullptr);
  EXPECT_EQ(value("save_trust_token", {{"token", " tok "}}), nullptr);
  EXPECT_EQ(value("get_trust_token"), "tok");
  EXPECT_EQ(value("set_user_id", {{"userId", nullptr}}), nullptr);
  EXPECT_EQ(value("get_trust_token"), nullptr);

  json beta = value("check_desktop_beta_signals");
  EXPECT_EQ(beta["usage_events_count"], 0);
  EXPECT_EQ(beta["log_shipping_active"], true);
}

}  // namespace
}  // namespace brolt
