/*
 * Runs a settings watcher on an in-memory registry and a scratch data folder, then reads back what
 * it changed: the stored UserCost, the service log and the number of policy decisions. The metered
 * rules are fed as JSON text straight to apply_metered_policy, while change detection goes through
 * tick and a real config.json whose times the test sets. The last test leaves the watcher out and
 * drives the nmcli-backed profiles through a fake process runner that replays queued answers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/service_log.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/memory_registry.h"
#include "service/settings_watcher.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

const std::string kGuid = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
// The last part is a subkey whose name is an asterisk, not a wildcard: the tests write and read
// UserCost at exactly this path.
const std::string kKey = std::string(kDusmProfilesKey) + "\\" + kGuid + "\\*";

class SettingsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { set_service_log_echo(false); }
  void TearDown() override { set_service_log_echo(true); }
  std::string config(const std::string& enabled, const std::string& guid, const std::string& cost) {
    // The arguments are pasted in as raw JSON, so a caller brings its own quotes for a string.
    // That lets a case put a number, a string or a fraction in the same place.
    return R"({"metered_connection_enabled":)" + enabled + R"(,"metered_mode_original_state":{"profile_guid":)" + guid +
           R"(,"original_cost":)" + cost + "}}";
  }
  size_t log_lines(const std::string& needle) {
    // Counts matches in the whole log of the test so far, so a caller after one step's lines has
    // to compare the count before and after it.
    std::string text = test::read_text(service_log_path());
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
    return n;
  }
  test::DataDirFixture dir;
  MemoryRegistry reg;
  // Declaration order matters from here: the profiles work on reg, and the watcher takes the
  // profiles by reference, so each must be built before its user and destroyed after it.
  std::unique_ptr<MeteredProfiles> profiles = make_registry_metered_profiles(reg);
  int decisions = 0;
  SettingsWatcher pm{*profiles, [this]() -> Status {
                       decisions++;
                       return {};
                     }};
};

// Cost 2 stands for metered. Switched on, a stored 1 becomes 2; switched off, a stored 2 goes back
// to the original 1, but a value that is not there is not created. An original of 2 with nothing
// stored needs no write either. Without a usable profile GUID the stored 1 stays as it is.
TEST_F(SettingsWatcherTest, MeteredPolicyTable) {
  const std::string q = "\"" + kGuid + "\"";
  struct Case {
    const char* name;
    std::optional<uint32_t> stored;
    std::string file;
    std::optional<uint32_t> after;
    bool logs;
  } cases[] = {
      {"on, cost 1 stored", 1, config("true", q, "1"), 2, true},
      {"off, back to the original", 2, config("false", q, "1"), 1, true},
      {"off, nothing stored", std::nullopt, config("false", q, "1"), std::nullopt, false},
      {"on, original 2, nothing stored", std::nullopt, config("true", q, "2"), std::nullopt, false},
      {"on, keys absent", std::nullopt, config("true", q, "0"), 2, true},
      {"on as a string is off", 2, config("\"true\"", q, "1"), 1, true},
      {"negative cost counts as 0", 2, config("false", q, "-1"), 0, true},
      {"fractional cost counts as 0", 2, config("false", q, "1.5"), 0, true},
      {"guid a number", 1, config("true", "5", "1"), 1, false},
      {"guid empty", 1, config("true", "\"\"", "1"), 1, false},
      {"guid a path", 1, config("true", R"("..\\..\\Run")", "1"), 1, false},
      {"no original state", 1, R"({"metered_connection_enabled":true})", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)reg.delete_tree(Hive::LocalMachine, kDusmProfilesKey);
    // An empty stored value leaves the key out altogether, which is a different case from a stored
    // 0.
    if (c.stored) { ASSERT_TRUE(reg.set_value(Hive::LocalMachine, kKey, "UserCost", *c.stored)); }
    size_t before = log_lines("[Metered Connection] Updating");
    pm.apply_metered_policy(c.file);
    EXPECT_EQ(reg.get_dword(Hive::LocalMachine, kKey, "UserCost"), c.after);
    EXPECT_EQ(log_lines("[Metered Connection] Updating"), before + (c.logs ? 1 : 0));
  }
  // Comes from the first case, the one that turns a stored 1 into 2.
  EXPECT_NE(test::read_text(service_log_path())
                .find("[Metered Connection] Updating specific DusmSvc profile " + kGuid + " UserCost: 1 -> 2"),
            std::string::npos);
  // Steady state: no write, no line.
  (void)reg.delete_tree(Hive::LocalMachine, kDusmProfilesKey);
  pm.apply_metered_policy(config("true", q, "1"));
  size_t lines = log_lines("[Metered Connection]");
  pm.apply_metered_policy(config("true", q, "1"));
  EXPECT_EQ(log_lines("[Metered Connection]"), lines);
  EXPECT_FALSE(reg.key_exists(Hive::LocalMachine, std::string(kDusmProfilesKey) + "\\5"));
}

TEST_F(SettingsWatcherTest, ChangeDetectionByModificationTime) {
  // ASSERT_EQ returns from the function it stands in, so the lambda must return void, and a
  // failure here ends the lambda but not the test.
  auto set_mtime = [](long sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, config_path().c_str(), times, 0), 0);
  };
  pm.tick();  // no file: nothing
  EXPECT_EQ(decisions, 0);
  test::write_text(config_path(), "not json");
  set_mtime(1000, 5);
  pm.tick();  // first sight counts as a change, even unparsable
  EXPECT_EQ(decisions, 1);
  EXPECT_EQ(log_lines("[Policy Manager] config.json change detected -> re-evaluating Windows Update policy..."), 1u);
  pm.tick();
  EXPECT_EQ(decisions, 1);
  set_mtime(1000, 6);  // nanoseconds matter
  pm.tick();
  EXPECT_EQ(decisions, 2);
  set_mtime(900, 0);  // an older copy restored
  pm.tick();
  EXPECT_EQ(decisions, 3);
  // Removing the file neither triggers a decision nor forgets the last time seen, 900 s, so the
  // recreated file counts as changed once its time differs from that.
  fs::remove(config_path());
  pm.tick();
  EXPECT_EQ(decisions, 3);
  test::write_text(config_path(), "{}");
  set_mtime(900, 0);  // recreated with the remembered time: no change
  pm.tick();
  EXPECT_EQ(decisions, 3);
  set_mtime(901, 0);
  pm.tick();
  EXPECT_EQ(decisions, 4);
}

TEST_F(SettingsWatcherTest, DecisionFailureIsLogged) {
  SettingsWatcher failing{*profiles, []() -> Status { return fail("Quota evaluation query failed: no such table"); }};
  test::write_text(config_path(), "{}");
  failing.tick();
  EXPECT_EQ(
      log_lines(
          "[Policy Manager] Windows Update policy evaluation failed: Quota evaluation query failed: no such table"),
      1u);
}

TEST(NetworkManagerMetered, NmcliArgumentsAndParsing) {
  FakeProcessRunner runner;
  auto nm = make_networkmanager_metered_profiles(runner);
  runner.push_output(0, "connection.metered:yes\n");
  EXPECT_EQ(nm->user_cost(kGuid), 2u);
  runner.push_output(0, "connection.metered:unknown\n");
  EXPECT_EQ(nm->user_cost(kGuid), std::nullopt);
  // Exit code 10 must come back as a failed status. The call is recorded all the same, as the
  // third one checked below.
  runner.push_output(10, "", "Error: no such connection");
  EXPECT_FALSE(nm->set_user_cost(kGuid, 1));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].program, "nmcli");
  // nmcli gets the UUID without the braces that the registry form of the GUID carries.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-t", "-f", "connection.metered", "connection", "show", "uuid",
                                                     "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}));
  EXPECT_EQ(calls[2].args,
            (std::vector<std::string>{"connection", "modify", "uuid", "3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                                      "connection.metered", "no"}));
}

}  // namespace
}  // namespace brolt
