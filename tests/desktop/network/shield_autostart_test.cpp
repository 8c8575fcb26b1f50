// Starting the add-on at logon: the add-on's own answer first, then the
// logon task made by the desktop, then the consent prompt.
#include <gtest/gtest.h>

#include "desktop/core/network/shield_autostart.h"
#include "platform/testing/fake_process_runner.h"
#include "tests/desktop/network/shield_rig.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::ShieldRig;

TEST(ShieldAutostart, AddOnThatHandlesItRunsNoTaskTool) {
  ShieldRig rig;
  rig.addon.on_autostart([&](bool enabled, std::optional<std::string> profile) {
    if (enabled)
      rig.tasks.put({kShieldTaskName, "/addon", {"--daemon", "--profile", profile.value_or("")}});
    else
      rig.tasks.erase(kShieldTaskName);
  });
  auto env = rig.env();
  EXPECT_EQ(apply_shield_autostart(env, true, "tr-general"), true);
  EXPECT_EQ(rig.addon.requests_for("/autostart").at(0).body, R"({"enabled":true,"profile":"tr-general"})");
  EXPECT_EQ(apply_shield_autostart(env, false, std::nullopt), false);
  EXPECT_EQ(rig.addon.requests_for("/autostart").at(1).body, R"({"enabled":false,"profile":null})");
  // One lookup per call and no create or remove: the answer is read back from the task store.
  EXPECT_EQ(rig.tasks.calls(), (std::vector<std::string>{"exists BroltDpiShield", "exists BroltDpiShield"}));
  EXPECT_EQ(rig.waited(), 300ms + 300ms);
}

TEST(ShieldAutostart, SilentAddOnGetsATaskFromTheDesktop) {
  struct Case {
    std::optional<std::string> profile;
    bool elevate;
    std::vector<std::string> args;
  };
  // A missing profile drops the whole --profile pair. The third profile looks like a schtasks
  // switch and must stay one single argument.
  const Case cases[] = {
      {"tr-general", false, {"--daemon", "--profile", "tr-general"}},
      {std::nullopt, false, {"--daemon"}},
      {"x /ru SYSTEM", true, {"--daemon", "--profile", "x /ru SYSTEM"}},
  };
  for (const auto& c : cases) {
    ShieldRig rig;
    rig.install();
    rig.elevate = c.elevate;
    auto env = rig.silent_env();
    EXPECT_EQ(apply_shield_autostart(env, true, c.profile), true);
    auto task = rig.tasks.get(kShieldTaskName);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->program, rig.installed_program());
    EXPECT_EQ(task->args, c.args);
    // The highest rights only for a program nobody else can change.
    EXPECT_EQ(task->highest, c.elevate);
    EXPECT_EQ(rig.tasks.calls(), std::vector<std::string>{"create BroltDpiShield"});
    // A create that succeeds is believed at once, without a settle wait or a lookup.
    EXPECT_EQ(rig.waited(), 0ms);
  }
}

TEST(ShieldAutostart, ConsentPromptWhenThePlainTryFails) {
  for (bool consent : {true, false}) {
    ShieldRig rig;
    rig.install();
    rig.tasks.set_plain_fails(true);
    rig.tasks.set_consent_given(consent);
    auto env = rig.silent_env();
    // Both rounds make the same three calls, so the answer follows the final lookup: a refused
    // prompt leaves no task and gives false.
    EXPECT_EQ(apply_shield_autostart(env, true, "eg-we"), consent);
    EXPECT_EQ(rig.tasks.calls(), (std::vector<std::string>{"create BroltDpiShield", "create_elevated BroltDpiShield",
                                                           "exists BroltDpiShield"}));
    EXPECT_EQ(rig.waited(), 800ms);

    // Disabling: the answer is what is left afterwards.
    rig.tasks.put({kShieldTaskName, rig.installed_program(), {"--daemon"}});
    // With consent the task goes and the answer is false; without it the task stays and the answer
    // is true.
    EXPECT_EQ(apply_shield_autostart(env, false, std::nullopt), !consent);
    // Enabling took indexes 0 to 2, so index 4 is the second call of disabling.
    EXPECT_EQ(rig.tasks.calls().at(4), "remove_elevated BroltDpiShield");
    EXPECT_EQ(rig.waited(), 1600ms);
  }
}

TEST(ShieldAutostart, DisablingThatWorksAnswersFalseAtOnce) {
  ShieldRig rig;
  rig.tasks.put({kShieldTaskName, "/addon", {"--daemon"}});
  auto env = rig.silent_env();
  EXPECT_EQ(apply_shield_autostart(env, false, "ignored"), false);
  EXPECT_EQ(rig.tasks.calls(), std::vector<std::string>{"remove BroltDpiShield"});
  EXPECT_FALSE(rig.tasks.get(kShieldTaskName));
}

TEST(ShieldAutostart, NotInstalled) {
  ShieldRig rig;
  auto env = rig.silent_env();
  EXPECT_EQ(apply_shield_autostart(env, true, std::nullopt).error(), "Brolt Shield addon is not installed.");
  EXPECT_TRUE(rig.tasks.calls().empty());
}

// The whole road on the Windows form: the add-on refuses, schtasks creates.
TEST(ShieldAutostart, SchtasksCommandLineOfTheDirectCreate) {
  ShieldRig rig;
  rig.install();
  FakeProcessRunner runner;
  auto schtasks = make_schtasks_logon_tasks(runner);
  // The add-on is reachable but refuses, which also has to lead to the desktop's own task.
  rig.addon.set_answer_status("/autostart", 501);
  ShieldEnv env = rig.env();
  // Copied field by field to exchange the tasks alone; the rig's ten-second limits are not carried
  // over.
  ShieldEnv windows{env.api_base, env.addon_folder, env.source_folder, env.files, env.clock,
                    env.host,     *schtasks,        env.may_elevate,   env.probe};
  EXPECT_EQ(apply_shield_autostart(windows, true, "tr-general"), true);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "schtasks.exe");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"/create", "/tn", "BroltDpiShield", "/tr",
                                      "\"" + rig.installed_program().string() + "\" --daemon --profile tr-general",
                                      "/sc", "onlogon", "/rl", "limited", "/f"}));
}

}  // namespace
}  // namespace brolt
