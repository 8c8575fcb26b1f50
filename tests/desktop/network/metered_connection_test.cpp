// The metered switch over a recorded Windows machine: the exact change, the
// wait for the system to confirm it, what is recorded and when, and the
// status record.
#include <gtest/gtest.h>

#include "desktop/core/network/metered_connection.h"
#include "desktop/core/settings/settings_file.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/config_edit_clock.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

// GoogleTest builds this fixture anew for each test, so settings, machine and clock start fresh
// per test. The rows of a table inside one test do share them, which is why the loops below set
// again what a row depends on.
class MeteredSwitch : public ::testing::Test {
 protected:
  // Parsing throws on text that is not JSON, which fails the test. Checks on cut or byte-exact
  // files therefore read the raw text.
  json config() { return json::parse(test::read_text(config_path())); }
  void write_config(const std::string& text) { test::write_text(config_path(), text); }

  test::DataDirFixture data_;
  test::WindowsMachine m_;
  FakeClock clock_;
};

// A recorded cost of Variable already counts as metered, so turning the switch on finds nothing to
// change. No script is raised for approval, yet the choice is still written to the settings.
TEST_F(MeteredSwitch, AlreadyInTheWantedStateNeedsNoPrompt) {
  m_.profile = test::profile_line("Office", "Variable", false);
  EXPECT_EQ(apply_metered_connection_mode(*m_.tools, clock_, true), true);
  EXPECT_TRUE(m_.elevated_scripts.empty());
  EXPECT_EQ(config(), (json{{"metered_connection_enabled", true}}));
  // The raw text is compared as well, because parsing would hide the two-space indent and the
  // missing final newline.
  EXPECT_EQ(test::read_text(config_path()), "{\n  \"metered_connection_enabled\": true\n}");
}

TEST_F(MeteredSwitch, ChangesTheCostThenWaitsForIt) {
  struct Case {
    std::string profile;
    std::string script;
  };
  // The rows take the two routes to a change. A Wi-Fi profile is addressed by name through netsh,
  // a wired one by GUID in the registry, followed by a service restart. Inside a single-quoted
  // PowerShell string only the quote is special, so Bob's becomes Bob''s while $( ) and the
  // backtick pass through as plain text.
  const std::vector<Case> cases = {
      {test::profile_line("Bob's $(Get-Date) `n (5G)", "Unrestricted", true),
       "netsh wlan set profileparameter name='Bob''s $(Get-Date) `n (5G)' cost=Fixed;\n"},
      {test::profile_line("Office", "Unrestricted", false),
       "reg.exe add \"HKLM\\SOFTWARE\\Microsoft\\DusmSvc\\Profiles\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\*\" /v "
       "UserCost /t REG_DWORD /d 2 /f | Out-Null;\nRestart-Service -Name DusmSvc -Force;\n"},
  };
  for (const auto& c : cases) {
    m_.profile = c.profile;
    // The change shows on the fifth read after it: four pauses.
    m_.profile_sequence = {c.profile, c.profile, c.profile, c.profile, c.profile, c.profile};
    m_.profile_after_elevated = test::profile_line("x", "Fixed", false);
    // Seeds an unrelated key that must survive and a metered_mode_original_state record that a
    // successful change must drop. The comparison at the end of the loop shows both.
    write_config("{\"quota_bytes\": 7, \"metered_mode_original_state\": {\"profile_guid\": \"{X}\"}}");
    const auto before = clock_.mono();
    EXPECT_EQ(apply_metered_connection_mode(*m_.tools, clock_, true), true);
    // Two seconds over four pauses is half a second per pause. The difference is taken because
    // both rows run on the same fake clock.
    EXPECT_EQ(clock_.mono() - before, std::chrono::seconds(2));
    ASSERT_FALSE(m_.elevated_scripts.empty());
    // Scripts pile up across rows on the shared machine, so the row's own script is the last one.
    EXPECT_EQ(m_.elevated_scripts.back(), c.script);
    EXPECT_EQ(config(), (json{{"metered_connection_enabled", true}, {"quota_bytes", 7}}));
  }
}

// The settings start at false and are compared byte for byte after each row, so even a rewrite
// with the same meaning would fail.
TEST_F(MeteredSwitch, FailuresRecordNothing) {
  write_config("{\"metered_connection_enabled\": false}");
  const std::string before = test::read_text(config_path());
  struct Case {
    std::string profile;
    int elevated_exit;
    std::string error;
  };
  // The first three rows fail at identification: no output, a Wi-Fi profile without a name, and a
  // wired profile whose GUID is not one. The last two fail later: the prompt is declined, or the
  // script exits with 0 but the cost read back has not moved. A zero exit alone is thus not taken
  // as success.
  const std::vector<Case> cases = {
      {"", 0, "Could not identify the active network connection from Windows."},
      {";;;Unrestricted;;;x;;;True", 0, "Could not identify the active network connection from Windows."},
      {"Office;;;Unrestricted;;;not-a-guid\" /f & calc & \";;;False", 0,
       "Could not identify the active network connection from Windows."},
      {test::profile_line("Office", "Unrestricted", false), 1223,
       "Administrator approval was declined, so no changes were made."},
      {test::profile_line("Office", "Unrestricted", false), 0,
       "Windows still reports this connection as 'unrestricted' after the change. Nothing was marked as done."},
  };
  for (const auto& c : cases) {
    m_.profile = c.profile;
    m_.elevated_exit = c.elevated_exit;
    EXPECT_EQ(apply_metered_connection_mode(*m_.tools, clock_, true).error(), c.error);
    EXPECT_EQ(test::read_text(config_path()), before);
  }
}

// With no settings file the edit creates one. Valid JSON that is not an object, such as a list,
// has no place for the key, so it is left alone and the save still reports success.
TEST_F(MeteredSwitch, TheSettingsEditKeepsWhatItCannotRead) {
  ASSERT_TRUE(save_metered_setting(false));
  EXPECT_EQ(config(), (json{{"metered_connection_enabled", false}}));
  write_config("[1, 2]");
  ASSERT_TRUE(save_metered_setting(true));
  EXPECT_EQ(config(), json::parse("[1, 2]"));

  // Cut text stays as it is, and the command says the choice was not recorded.
  test::ConfigEditClock waits_on(clock_);
  write_config("{\"quota_bytes\": 5");
  // The machine is already metered, so no prompt or wait is involved and the error can come only
  // from recording the choice.
  m_.profile = test::profile_line("Office", "Variable", false);
  auto r = apply_metered_connection_mode(*m_.tools, clock_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Settings were not saved: " + config_path().string() + " is not valid JSON; it was left as it is.");
  EXPECT_EQ(test::read_text(config_path()), "{\"quota_bytes\": 5");
}

TEST_F(MeteredSwitch, StatusRecord) {
  struct Case {
    std::string profile;
    std::optional<std::string> adapter;
    std::string json;
  };
  // Whole strings are compared, so key order and nulls count. The profile name wins over the
  // adapter's friendly name, which is used when the name is empty: row one reports Home, row two
  // Ethernet 2. An empty GUID becomes null, and no profile at all gives cost unknown and not
  // metered. The warning text is present whatever the state.
  const std::vector<Case> cases = {
      {test::profile_line("Home", "Fixed", true), "Wi-Fi",
       "{\"is_metered\":true,\"active_adapter_name\":\"Home\",\"active_profile_guid\":"
       "\"{4D36E972-E325-11CE-BFC1-08002BE10318}\",\"warning_message\":\"This may pause OneDrive sync, Outlook "
       "attachment downloads, and Windows Update in the background.\",\"cost_type\":\"fixed\"}"},
      {";;;Unrestricted;;;;;;False", "Ethernet 2",
       "{\"is_metered\":false,\"active_adapter_name\":\"Ethernet 2\",\"active_profile_guid\":null,"
       "\"warning_message\":\"This may pause OneDrive sync, Outlook attachment downloads, and Windows Update in the "
       "background.\",\"cost_type\":\"unrestricted\"}"},
      {"", std::nullopt,
       "{\"is_metered\":false,\"active_adapter_name\":null,\"active_profile_guid\":null,\"warning_message\":\"This "
       "may pause OneDrive sync, Outlook attachment downloads, and Windows Update in the background.\",\"cost_type\":"
       "\"unknown\"}"},
  };
  for (const auto& c : cases) {
    m_.profile = c.profile;
    m_.adapter.friendly_name = c.adapter;
    EXPECT_EQ(to_json(read_metered_connection_status(*m_.tools)).text, c.json);
  }
}

}  // namespace
}  // namespace brolt
