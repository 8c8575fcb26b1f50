#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/config_file.h"
#include "common/service_log.h"
#include "desktop/core/settings/location_settings.h"
#include "desktop/core/settings/settings_file.h"
#include "platform/secret_protector.h"
#include "service/service_config.h"
#include "service/submission.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Every reader of config.json in both programs gives the same consent for the
// same file: yes only when the user said so or never chose; never from a file
// or a value that cannot be read.
TEST(ConfigReaders, AgreeOnConsent) {
  set_service_log_echo(false);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    bool consent;
  } cases[] = {
      {"missing file", std::nullopt, true},
      {"empty file", "", false},
      {"white space only", " \n\t", false},
      {"unparsable: a trailing comma", R"({"telemetry_opt_in": false, "quota_bytes": 1,})", false},
      {"cut off", R"({"quota_bytes": 1, "telemetry_o)", false},
      {"not an object", "[true]", false},
      {"wrong type: a string", R"({"telemetry_opt_in": "true", "quota_bytes": 1})", false},
      {"wrong type: null", R"({"telemetry_opt_in": null, "quota_bytes": 1})", false},
      {"key missing", R"({"quota_bytes": 1})", true},
      {"valid: no", R"({"telemetry_opt_in": false, "quota_bytes": 1})", false},
      {"valid: yes", R"({"telemetry_opt_in": true, "quota_bytes": 1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DataDirFixture data;
    auto protector = make_key_file_protector(data.dir() / "key");
    auto plant = [&] {
      std::error_code ec;
      fs::remove(config_path(), ec);
      if (c.file) test::write_text(config_path(), *c.file);
    };
    {
      // A fresh service: nothing remembered from an earlier file.
      ServiceConfigMemory& memory = service_config_memory();
      std::lock_guard lock(memory.mu);
      memory.last_good.reset();
      memory.unusable.reset();
    }

    plant();
    EXPECT_EQ(read_config_settings().telemetry_opt_in(), c.consent) << "the reader";
    plant();
    EXPECT_EQ(read_config().telemetry_opt_in, c.consent) << "get_telemetry_opt_in, get_brolt_config";
    plant();
    EXPECT_EQ(read_desktop_submission_context(*protector).telemetry_opt_in, c.consent) << "desktop speed test";
    plant();
    EXPECT_EQ(read_submission_context().telemetry_opt_in, c.consent) << "service submissions";
    plant();
    FakeClock clock;
    ServiceConfigMemory fresh;
    EXPECT_EQ(load_service_config(ConfigLoadEnv{clock, [] {}, fresh}).telemetry_opt_in, c.consent)
        << "service plan record";
    // A value the service repairs is repaired to what it read.
    if (c.file && std::string(c.name).starts_with("wrong type")) {
      EXPECT_EQ(nlohmann::json::parse(test::read_text(config_path()))["telemetry_opt_in"], false);
    }
  }
  set_service_log_echo(true);
}

TEST(ConfigReaders, KeyTableGivesEachKeyItsTypeAndDefaults) {
  using enum ConfigKey;
  ConfigSettings s = config_settings_from_text(
      R"({"quota_bytes": 5.0, "reset_day": 7, "broadband_mode": 3, "smart_reset_day": 4294967298,
          "quota_setup_completed": "yes", "starting_used_bytes": -1, "district": "D", "isp": "I",
          "optimizer_changed_settings": ["a"], "reset_day": 9})");
  ASSERT_TRUE(s.usable());
  EXPECT_EQ(s.count_or_default(QuotaBytes), 0u);  // a number with a fraction is another type
  EXPECT_EQ(s.count_or_default(ResetDay), 9u);    // the last of two
  EXPECT_EQ(s.repeated, std::set<std::string>{"reset_day"});
  EXPECT_EQ(s.text(BroadbandMode), std::nullopt);
  EXPECT_EQ(s.count(SmartResetDay), 4294967298u);
  EXPECT_FALSE(s.flag_or_default(QuotaSetupCompleted));
  EXPECT_EQ(s.count_or_default(StartingUsedBytes), 0u);
  EXPECT_TRUE(s.flag_or_default(WindowsUpdateDelayEnabled));  // absent: on
  EXPECT_EQ(s.text(District), "D");
  EXPECT_EQ(s.text(City), std::nullopt);
  ASSERT_NE(s.find(OptimizerChangedSettings), nullptr);

  // The service plans with its own quota for an absent key; the desktop shows none.
  EXPECT_EQ(BroltConfig{}.quota_bytes, kServiceDefaultQuotaBytes);
  EXPECT_EQ(config_from_document(nlohmann::json::object()).quota_bytes, 0u);
  for (const auto& key : kConfigKeys) {
    SCOPED_TRACE(key.name);
    // Only consent reads differently from a value that cannot be read.
    if (key.id != TelemetryOptIn) { EXPECT_EQ(key.absent, key.unreadable); }
  }
}

}  // namespace
}  // namespace brolt
