// Shield add-on control against the stand-in add-on on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include "desktop/core/network/shield_addon.h"
#include "desktop/core/network/shield_settings.h"
#include "platform/detached_spawn.h"
#include "platform/testing/fake_process_runner.h"
#include "tests/desktop/network/shield_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/windows_text.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ShieldRig;
using test::SpawnCall;

// What a status looks like when nothing usable came back but the program is on disk. The watchdog
// reads as on and "error" stays null, so an unreachable add-on is not reported as a failure.
const std::string kUnreachableInstalled =
    R"({"installed":true,"running":false,"active_profile":null,"active_profile_name":null,"uptime_seconds":null,)"
    R"("watchdog_enabled":true,"auto_heals_count":0,"last_auto_heal_at":null,"isp_detected":null,)"
    R"("country_detected":null,"error":null})";

// Folds both outcomes into one string, so a failed result shows its error in the comparison
// instead of being dereferenced.
std::string text(const Result<ShieldStatus>& s) { return s ? to_json(*s).text : "error: " + s.error(); }

// The second argument of shield_status_from_body comes out as "installed". The first loop passes
// false and the later checks pass true, so the value is seen to come from the caller and not from
// the body.
TEST(ShieldStatus, ReadsOnlyTheTypesItExpects) {
  struct Case {
    const char* body;
    const char* status;
  };
  // A value of the wrong type resets its own field and leaves the others alone: the last case
  // loses the numeric isp but keeps the country. In the second case 4294967301 is 2^32 + 5, which
  // leaves 5, while the -1 of the third is no unsigned number and gives 0.
  const Case cases[] = {
      {R"({"running":true,"active_profile":"eg-we","active_profile_name":"WE","uptime_seconds":42,)"
       R"("watchdog_enabled":false,"auto_heals_count":3,"last_auto_heal_at":1750000000,"error":"driver busy",)"
       R"("network":{"isp":"WE","country":"EG","recommended_profile_id":"eg-we"}})",
       R"({"installed":false,"running":true,"active_profile":"eg-we","active_profile_name":"WE","uptime_seconds":42,)"
       R"("watchdog_enabled":false,"auto_heals_count":3,"last_auto_heal_at":1750000000,"isp_detected":"WE",)"
       R"("country_detected":"EG","error":"driver busy"})"},
      // Fractions, exponents and signs are another type; the count keeps its low 32 bits.
      {R"({"uptime_seconds":12.0,"last_auto_heal_at":-5,"auto_heals_count":4294967301})",
       R"({"installed":false,"running":false,"active_profile":null,"active_profile_name":null,"uptime_seconds":null,)"
       R"("watchdog_enabled":true,"auto_heals_count":5,"last_auto_heal_at":null,"isp_detected":null,)"
       R"("country_detected":null,"error":null})"},
      {R"({"uptime_seconds":1e3,"auto_heals_count":-1,"running":"yes","watchdog_enabled":0,"network":"EG",)"
       R"("active_profile":7,"error":null})",
       R"({"installed":false,"running":false,"active_profile":null,"active_profile_name":null,"uptime_seconds":null,)"
       R"("watchdog_enabled":true,"auto_heals_count":0,"last_auto_heal_at":null,"isp_detected":null,)"
       R"("country_detected":null,"error":null})"},
      {R"({"network":{"isp":5,"country":"TR"}})",
       R"({"installed":false,"running":false,"active_profile":null,"active_profile_name":null,"uptime_seconds":null,)"
       R"("watchdog_enabled":true,"auto_heals_count":0,"last_auto_heal_at":null,"isp_detected":null,)"
       R"("country_detected":"TR","error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(shield_status_from_body(c.body, false)).text, c.status) << c.body;
  // None of these is a complete JSON object. The last one is cut off after "running":true, and
  // even that much must not be believed.
  for (const char* odd : {"", "<html>busy</html>", "[1,2]", "\"running\"", "{\"running\":true"})
    EXPECT_EQ(to_json(shield_status_from_body(odd, true)).text, kUnreachableInstalled) << odd;
  // The brackets balance, so only the depth of 100000 is out of the ordinary. The parser has to
  // come back without running out of stack, and the leading "running":true must not leak into the
  // result.
  std::string deep = R"({"running":true,"network":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(to_json(shield_status_from_body(deep, true)).text, kUnreachableInstalled);
}

TEST(ShieldStatus, SilentOrOddAddOnIsUnreachable) {
  ShieldRig rig;
  // The program is put in place first, so "installed" is true in the statuses below whatever the
  // add-on answers.
  rig.install();
  auto refused = rig.silent_env();
  EXPECT_EQ(text(fetch_shield_status(refused)), kUnreachableInstalled);

  // Answers later than the time limit.
  rig.addon.set_delay(3s);
  auto hanging = rig.env();
  // The limit is a fifteenth of the 3 s delay, so the timeout comes first even on a slow machine.
  hanging.timeouts.status = 200ms;
  EXPECT_EQ(text(fetch_shield_status(hanging)), kUnreachableInstalled);
  // Taken off again, so that the next checks fail on the body alone and not on the time limit.
  rig.addon.set_delay(0ms);

  auto env = rig.env();

  rig.addon.set_status_body("service starting");
  EXPECT_EQ(text(fetch_shield_status(env)), kUnreachableInstalled);

  // An error status still carries the add-on's own fields.
  rig.addon.set_answer_status("/status", 500);
  // The 500 is not turned into a failed result: the body is read as usual, and the add-on's
  // refusal arrives in the status's own error field.
  auto answer = fetch_shield_status(env);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, "refused by the test");
}

// Adds the files one at a time, since each step depends on what is already there: neither folder,
// then the source folder alone, then both.
TEST(ShieldStatus, InstalledMeansTheProgramIsInEitherFolder) {
  ShieldRig rig;
  auto env = rig.env();
  EXPECT_FALSE(find_shield_executable(env));
  test::write_text(rig.source_folder() / "brolt-shield", "x");
  EXPECT_EQ(find_shield_executable(env), rig.source_folder() / "brolt-shield");
  // Both copies exist from here on, and the installed one wins over the one in the source folder.
  rig.install();
  EXPECT_EQ(find_shield_executable(env), rig.installed_program());
  // Without the user's folder, the source folder is not tried either.
  env.addon_folder = fail("environment variable not found");
  EXPECT_FALSE(find_shield_executable(env));
  // Having no user folder is not an error for the status. The result still holds a value, with the
  // program counted as not installed.
  EXPECT_FALSE(fetch_shield_status(env)->installed);
}

TEST(ShieldSettings, UserFolderFromTheEnvironment) {
  test::EnvGuard env;
  // An absolute XDG_DATA_HOME is used as it is. A relative one is skipped, as the XDG rules ask,
  // and HOME with .local/share takes its place. With neither there is no folder to name, hence the
  // error.
  env.set("XDG_DATA_HOME", "/home/nour/.data");
  EXPECT_EQ(shield_addon_folder(), fs::path("/home/nour/.data/brolt/addons/shield"));
  env.set("XDG_DATA_HOME", "relative/ignored");
  env.set("HOME", "/home/nour");
  EXPECT_EQ(shield_addon_folder(), fs::path("/home/nour/.local/share/brolt/addons/shield"));
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  EXPECT_EQ(shield_addon_folder().error(), "environment variable not found");
  // The byte FF never occurs in UTF-8. The message shows U+FFFD (EF BF BD) in its place, so the
  // error text itself stays valid Unicode.
  env.set("XDG_DATA_HOME", "/home/\xff");
  EXPECT_EQ(shield_addon_folder().error(), "environment variable was not valid unicode: /home/\xEF\xBF\xBD");
}

TEST(ShieldSettings, ProbeHostsAreFourOrTheDefaults) {
  test::EnvGuard env;
  const std::vector<std::string> defaults{"www.roblox.com", "tr.rbxcdn.com", "setup.rbxcdn.com", "discord.com"};
  env.unset("BROLT_SHIELD_PROBE_HOSTS");
  EXPECT_EQ(shield_probe_hosts(), defaults);
  // Blanks and the line break around a name are cut off, while a port stays part of its host. The
  // order of the list is kept.
  env.set("BROLT_SHIELD_PROBE_HOSTS", " a.test, b.test:8443 ,c.test,d.test\n");
  EXPECT_EQ(shield_probe_hosts(), (std::vector<std::string>{"a.test", "b.test:8443", "c.test", "d.test"}));
  // Two hosts are not filled up with defaults: a list of the wrong length is dropped as a whole.
  env.set("BROLT_SHIELD_PROBE_HOSTS", "a.test,b.test");
  EXPECT_EQ(shield_probe_hosts(), defaults);
}

TEST(ShieldStart, AnsweringAddOnStartsNoProcess) {
  ShieldRig rig;
  rig.install();
  auto env = rig.env();
  auto status = launch_shield_addon(env, std::nullopt);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->active_profile, "universal");
  auto starts = rig.addon.requests_for("/start");
  ASSERT_EQ(starts.size(), 1u);
  // No profile is sent as an explicit null, not left out of the body.
  EXPECT_EQ(starts[0].body, R"({"profile":null})");
  EXPECT_EQ(starts[0].content_type, "application/json");
  EXPECT_TRUE(rig.spawns().empty());
  // The short settle that follows a start through the API. Starting the program instead waits 1000
  // ms, so this figure also tells which path was taken.
  EXPECT_EQ(rig.waited(), 400ms);
}

TEST(ShieldStart, RefusedStartRunsTheProgramWithItsArguments) {
  struct Case {
    std::optional<std::string> profile;
    bool elevate;
    // Each rig has its own folder, so the path is not known when the table is written and is
    // filled in within the loop.
    SpawnCall expected;  // "<exe>" stands for the installed program
    bool root = false;
  };
  const Case cases[] = {
      {"eg-we", false, {"<exe>", {"--daemon", "--profile", "eg-we"}}},
      {std::nullopt, false, {"<exe>", {"--daemon"}}},
      {"", false, {"<exe>", {"--daemon", "--profile"}}},
      {"eg-we", true, {"pkexec", {"<exe>", "--daemon", "--profile", "eg-we"}}},
      // Root has the rights already: no prompt, which may not even be installed.
      {"eg-we", true, {"<exe>", {"--daemon", "--profile", "eg-we"}}, true},
  };
  for (const auto& c : cases) {
    // A new rig for each case, because the spawns, requests and waits it records would otherwise
    // add up.
    ShieldRig rig(c.root);
    rig.install();
    rig.elevate = c.elevate;
    // Only /start is refused. The add-on is reachable, so it is the error status, not silence,
    // that leads to the program being run.
    rig.addon.set_answer_status("/start", 404);
    auto env = rig.env();
    ASSERT_TRUE(launch_shield_addon(env, c.profile));
    SpawnCall expected = c.expected;
    auto exe = rig.installed_program().string();
    if (expected.program == "<exe>") expected.program = exe;
    // With pkexec the program's path is the first argument instead of the program, so the
    // arguments need the same replacement.
    for (auto& a : expected.args)
      if (a == "<exe>") a = exe;
    EXPECT_EQ(rig.spawns(), std::vector<SpawnCall>{expected});
    EXPECT_EQ(rig.waited(), 1000ms);
    // The API was asked first, with the same profile, before the program was run.
    EXPECT_EQ(rig.addon.requests_for("/start").at(0).body, shield_profile_body(c.profile));
  }
}

TEST(ShieldStart, NotInstalledWhenTheProgramMustRun) {
  ShieldRig rig;
  // Neither a program nor an answering add-on: the one state in which a start has nothing left to
  // try.
  auto env = rig.silent_env();
  EXPECT_EQ(launch_shield_addon(env, "eg-we").error(), "Brolt Shield addon is not installed. Please install it first.");
  // A switch falls back to a start, so it ends in the same error.
  EXPECT_EQ(apply_shield_profile(env, "eg-we").error(), kShieldNotInstalled);
  EXPECT_TRUE(rig.spawns().empty());
}

// Quotes, dollars, backticks, blanks and switches reach the add-on as the
// one value they are: in the JSON body and as one argument of its program.
TEST(ShieldStart, HostileProfileArrivesUnchanged) {
  // Each value would change meaning if it were pasted into a command line or into JSON by hand:
  // "--port 1" would turn into a switch with its value, and the quotes and backslashes would end
  // or bend a string.
  for (std::string id :
       {"a\"b", "$HOME", "`whoami`", "x y", "--port 1", "x /ru SYSTEM", "'; rm -rf ~; '", "\\\"\\", "\n--daemon"}) {
    // A new rig for each id, so that at(0) below is this id's own request.
    ShieldRig rig;
    rig.install();
    auto env = rig.env();
    ASSERT_TRUE(apply_shield_profile(env, id));
    // Parsed before comparing, so the check is on the value that arrives and not on how it was
    // escaped.
    EXPECT_EQ(json::parse(rig.addon.requests_for("/start").at(0).body)["profile"], id);
    EXPECT_EQ(rig.addon.state().profile, id);

    // From here on the API refuses, which sends the same id down the other path, as an argument of
    // the program.
    rig.addon.set_answer_status("/start", 500);
    ASSERT_TRUE(apply_shield_profile(env, id));
    auto spawns = rig.spawns();
    // The count covers both calls, so it also shows that the first one, which the API accepted,
    // started no process.
    ASSERT_EQ(spawns.size(), 1u);
    EXPECT_EQ(spawns[0].args, (std::vector<std::string>{"--daemon", "--profile", id}));
  }
}

TEST(ShieldSwitch, TriesTheApiThenStartsTheProgram) {
  ShieldRig rig;
  rig.install();
  auto env = rig.env();
  // The two limits lie on either side of the 600 ms delay: 300 ms gives up, 10 s does not. The
  // same slow add-on therefore fails the switch and satisfies the start.
  env.timeouts.switch_profile = 300ms;
  rig.addon.set_delay(600ms);  // slower than the switch's limit, within the start's (10 s here)
  auto status = apply_shield_profile(env, "tr-general");
  ASSERT_TRUE(status);
  // The switch timed out, the start's own /start went through: no process.
  EXPECT_EQ(rig.addon.requests_for("/start").size(), 2u);
  EXPECT_TRUE(rig.spawns().empty());
  EXPECT_EQ(status->active_profile, "tr-general");
  // One start's settle and nothing more: the switch that timed out adds no pause of its own.
  EXPECT_EQ(rig.waited(), 400ms);
}

// A process is picked by its owner and the full path of its program, not by its name. The 100s
// must be ended; each of the 200s differs from them in one respect and must survive.
TEST(ShieldStop, AsksTheAddOnThenEndsOnlyTheUsersAddOnProcesses) {
  ShieldRig rig;
  rig.install();
  const std::string user_program = rig.installed_program().string();
  const std::string user_tool = (rig.addon_folder() / "goodbyedpi").string();
  const std::string source_program = (rig.source_folder() / "brolt-shield").string();
  rig.add_process(101, ShieldRig::kUser, user_program);
  rig.add_process(102, ShieldRig::kUser, user_tool);
  rig.add_process(103, ShieldRig::kUser, source_program);
  // Linux adds " (deleted)" to the link in /proc once the program's file is gone or replaced. A
  // running add-on whose file was updated must still be found.
  rig.add_process(104, ShieldRig::kUser, user_program + " (deleted)");
  rig.add_process(201, 0, user_program);                            // another user's
  rig.add_process(202, ShieldRig::kUser, "/usr/bin/brolt-shield");  // same name, other program
  rig.add_process(203, ShieldRig::kUser, "/usr/bin/bash");
  // Shows that the path is not matched as a mere prefix: the "(deleted)" ending is accepted, other
  // endings are not.
  rig.add_process(204, ShieldRig::kUser, user_program + ".old");
  rig.addon.set_state({.running = true, .profile = "eg-we"});

  auto env = rig.env();
  auto status = shutdown_shield_addon(env);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_EQ(rig.addon.requests_for("/stop").size(), 1u);
  auto killed = rig.killed();
  // The order in which processes are ended is not part of the contract, so it is sorted away.
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, (std::vector<pid_t>{101, 102, 103, 104}));
  EXPECT_EQ(rig.waited(), 400ms);
}

TEST(ShieldRestart, AnsweringAddOnRestartsItself) {
  ShieldRig rig;
  rig.install();
  // A process that a stop would end. It must be left alone here, because the add-on restarts
  // itself.
  rig.add_process(101, ShieldRig::kUser, rig.installed_program().string());
  auto env = rig.env();
  ASSERT_TRUE(relaunch_shield_addon(env));
  EXPECT_TRUE(rig.killed().empty());
  EXPECT_EQ(rig.waited(), 350ms);
}

TEST(ShieldRestart, SilentAddOnIsEndedAndStartedAgain) {
  ShieldRig rig;
  rig.install();
  rig.add_process(101, ShieldRig::kUser, rig.installed_program().string());
  auto env = rig.silent_env();
  auto status = relaunch_shield_addon(env);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(rig.killed(), std::vector<pid_t>{101});
  // A silent add-on cannot tell which profile was active, so the program is started without one.
  EXPECT_EQ(rig.spawns(), (std::vector<SpawnCall>{{rig.installed_program().string(), {"--daemon"}}}));
  // Stop's settle, the pause before the start, and the start's settle.
  EXPECT_EQ(rig.waited(), 400ms + 400ms + 1000ms);

  // With no program on disk the relaunch ends in the same error as a start.
  ShieldRig bare;
  auto bare_env = bare.silent_env();
  EXPECT_EQ(relaunch_shield_addon(bare_env).error(), kShieldNotInstalled);
}

TEST(ShieldRestart, RefusedRestartKeepsTheActiveProfile) {
  ShieldRig rig;
  rig.install();
  rig.addon.set_state({.running = true, .profile = "tr-superonline-2"});
  // Only /restart is refused, so the stop and the start that replace it still go through the API.
  rig.addon.set_answer_status("/restart", 503);
  auto env = rig.env();
  auto status = relaunch_shield_addon(env);
  ASSERT_TRUE(status);
  EXPECT_EQ(rig.addon.requests_for("/stop").size(), 1u);
  // relaunch_shield_addon takes no profile, so this one can only have come from the add-on's own
  // status.
  EXPECT_EQ(rig.addon.requests_for("/start").at(0).body, R"({"profile":"tr-superonline-2"})");
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->active_profile, "tr-superonline-2");
}

TEST(ShieldWatchdog, SendsTheSwitchAndReadsBackAtOnce) {
  ShieldRig rig;
  auto env = rig.env();
  auto status = toggle_shield_watchdog(env, false);
  ASSERT_TRUE(status);
  // An unreachable add-on would read as true, so false proves that the answer was really read
  // back.
  EXPECT_FALSE(status->watchdog_enabled);
  EXPECT_EQ(rig.addon.requests_for("/watchdog").at(0).body, R"({"enabled":false})");
  EXPECT_EQ(rig.waited(), 0ms);
  // A silent add-on reports the watchdog on whatever was asked.
  auto silent = rig.silent_env();
  EXPECT_TRUE(toggle_shield_watchdog(silent, false)->watchdog_enabled);
}

TEST(ShieldInstall, CopiesTheFilesThatCameWithTheProgram) {
  ShieldRig rig;
  auto env = rig.silent_env();
  // Nothing to copy: the folder is made, and the status says not installed.
  auto empty = install_shield_files(env);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->installed);
  EXPECT_TRUE(fs::is_directory(rig.addon_folder()));

  // The old copy in the add-on folder holds "program v1", so the test covers an update over an
  // existing file as well as a first copy.
  test::write_text(rig.source_folder() / "brolt-shield", "program v2");
  // The copy has to carry the execute bit along, or the installed program could not be started.
  fs::permissions(rig.source_folder() / "brolt-shield", fs::perms::owner_all);
  test::write_text(rig.source_folder() / "goodbyedpi", "tool");
  test::write_text(rig.source_folder() / "README", "not ours to copy");
  test::write_text(rig.installed_program(), "program v1");
  auto status = install_shield_files(env);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(test::read_text(rig.installed_program()), "program v2");
  EXPECT_EQ(fs::status(rig.installed_program()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(test::read_text(rig.addon_folder() / "goodbyedpi"), "tool");
  EXPECT_FALSE(fs::exists(rig.addon_folder() / "README"));
  // The full listing, not just the expected names, so that a temporary file left behind by the
  // copying would show up.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rig.addon_folder())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"brolt-shield", "goodbyedpi"}));
}

TEST(ShieldInstall, FolderErrors) {
  ShieldRig rig;
  auto env = rig.silent_env();
  // A plain file where a parent folder belongs stops the creation even for root, which missing
  // write permission would not.
  test::write_text(rig.tmp / "user" / "brolt" / "addons", "a file where the folder goes");
  auto blocked = install_shield_files(env);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create shield directory: ")) << blocked.error();

  env.addon_folder = fail("environment variable not found");
  // The error of the missing folder is passed on unchanged, by the install and by the opening
  // alike.
  EXPECT_EQ(install_shield_files(env).error(), "environment variable not found");
  EXPECT_EQ(open_shield_addon_folder(env).error(), "environment variable not found");
}

TEST(ShieldFolder, IsMadeWhenMissingAndShown) {
  ShieldRig rig;
  auto env = rig.env();
  ASSERT_TRUE(open_shield_addon_folder(env));
  EXPECT_TRUE(fs::is_directory(rig.addon_folder()));
  EXPECT_EQ(rig.shown(), std::vector<std::string>{rig.addon_folder().string()});
}

// The add-on's real program (the stand-in's) started by the fallback: it comes
// up on the API's port running the profile it was given, hostile as it is.
TEST(ShieldStart, StartedProgramRunsTheGivenProfile) {
  ShieldRig rig;
  // copy_file does not create parent folders, so the folder has to exist first.
  fs::create_directories(rig.addon_folder());
  fs::copy_file(BROLT_SHIELD_ADDON_BIN, rig.installed_program());
  int port = test::ClosedTcpPort().port();  // free again: the add-on takes it
  const std::string api = "http://127.0.0.1:" + std::to_string(port);
  const fs::path run_file = rig.tmp / "addon-run.json";
  // The started program inherits this environment, which is how it learns its port and where to
  // write its record.
  test::EnvGuard guard;
  guard.set("BROLT_SHIELD_API_URL", api);
  guard.set("BROLT_SHIELD_ADDON_RUN_FILE", run_file.string());
  guard.set("BROLT_SHIELD_ADDON_LIFETIME_SECS", "120");

  // Kills the started program on every way out, including a failed ASSERT. Being declared after
  // the rig, it is destroyed first, while the run file in the rig's folder still exists.
  struct Cleanup {
    fs::path run_file;
    ~Cleanup() {
      // Parsed without exceptions: if the program never wrote its record there is nothing to kill,
      // and a throw from a destructor would end the whole test run.
      if (auto record = json::parse(test::read_text(run_file), nullptr, false); record.is_object())
        ::kill(record["pid"].get<pid_t>(), SIGKILL);
    }
  } cleanup{run_file};

  // The settle wait lasts until the add-on answers, however slow the machine.
  struct UntilAnswering final : Clock {
    std::string api;
    MonoTime mono() override { return MonoClock::now(); }
    WallTime wall() override { return std::chrono::system_clock::now(); }
    // The requested duration is ignored. It polls /status instead, so the status read after the
    // settle meets a program that is already listening.
    void sleep(std::chrono::nanoseconds) override {
      test::eventually([&] { return http_send({.url = api + "/status", .timeout = 500ms}).has_value(); });
    }
  } clock;
  clock.api = api;
  // Spawning is real, but the process table is a folder of the test and ending a process does
  // nothing, so no process of the machine can be touched.
  auto host = make_linux_shield_host({spawn_detached, rig.tmp / "proc", [](pid_t) {}, ::getuid()});
  ShieldEnv env{api,
                rig.addon_folder(),
                rig.source_folder(),
                linux_shield_files(),
                clock,
                *host,
                rig.tasks,
                [](const fs::path&) { return false; },
                nullptr};

  // If this were split or read by a shell, "--port 9" would become a switch of its own and the
  // words would arrive apart.
  const std::string id = "x \"y\" $z `w` --port 9";
  auto status = launch_shield_addon(env, id);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->active_profile, id);
  auto record = json::parse(test::read_text(run_file));
  // Recorded by the program itself, so this is the argument list as it came out of the real spawn.
  EXPECT_EQ(record["args"], json({"--daemon", "--profile", id}));
}

// The system's host as root starts the program itself, with no pkexec on
// the search path at all.
TEST(ShieldHostLinux, AsRootTheProgramStartsWithoutAPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  const fs::path program = dir / "brolt-shield";
  const fs::path marker = dir / "started";
  // The script writes its arguments, joined by blanks, into the marker file.
  test::write_text(program, "#!/bin/sh\necho \"$*\" > '" + marker.string() + "'\n");
  ::chmod(program.c_str(), 0755);
  test::EnvGuard guard;
  // The folder does not exist, so no tool can be found by name. The script still runs, as /bin/sh
  // is given by its full path and echo is built into the shell.
  guard.set("PATH", (dir / "no-tools").string());
  system_shield_host().start(program, {"--daemon", "--profile", "eg-we"}, true);
  // The shell creates the file before echo writes to it, so its existence alone would be too early
  // to read it.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(marker) && !test::read_text(marker).empty(); }));
  EXPECT_EQ(test::read_text(marker), "--daemon --profile eg-we\n");
}

TEST(ShieldHostWindows, CommandLines) {
  FakeProcessRunner runner;
  std::vector<SpawnCall> spawned;
  auto host = make_windows_shield_host(runner, [&](const std::string& p, const std::vector<std::string>& a) -> Status {
    spawned.push_back({p, a});
    return {};
  });
  const fs::path exe = "C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield\\brolt-shield.exe";
  const std::string id = "it's \"x\" $y";
  host->start(exe, {"--daemon", "--profile", id}, true);
  host->start(exe, {"--daemon"}, false);
  // Three paths but two commands: taskkill /IM goes by the file name alone, so the two
  // brolt-shield.exe in different folders are one request.
  host->end({exe, "C:\\a\\goodbyedpi.exe", "D:\\b\\brolt-shield.exe"});
  host->show_folder("C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield");

  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(calls[i].program, "powershell");
    ASSERT_EQ(calls[i].args.size(), 4u);
    // The script travels as Base64 in the next argument, so no quoting of the outer command line
    // can alter it.
    EXPECT_EQ(calls[i].args[2], "-EncodedCommand");
  }
  // The id is quoted twice. For the program, its double quotes get a backslash and the blanks put
  // it in double quotes; for PowerShell, the apostrophe in "it's" is doubled. $y needs nothing,
  // since a single-quoted literal does not expand.
  auto elevated = test::powershell_decoded(calls[0].args[3]);
  EXPECT_EQ(elevated,
            "Start-Process -FilePath 'C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield\\brolt-shield.exe' "
            "-ArgumentList '--daemon --profile \"it''s \\\"x\\\" $y\"' -Verb RunAs -WindowStyle Hidden");
  // PowerShell's literal, then the program's own splitting, give the id back.
  size_t list = elevated->find("-ArgumentList ") + 14;
  // "-ArgumentList " has 14 characters, so the position is that of the literal's opening quote.
  EXPECT_EQ(test::windows_split_arguments(*test::powershell_literal_at(*elevated, list)),
            (std::vector<std::string>{"--daemon", "--profile", id}));
  // Without elevation the same command is built, less "-Verb RunAs", so no prompt appears.
  EXPECT_EQ(test::powershell_decoded(calls[1].args[3]),
            "Start-Process -FilePath 'C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield\\brolt-shield.exe' "
            "-ArgumentList '--daemon' -WindowStyle Hidden");
  EXPECT_EQ(calls[2].program, "taskkill");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"/F", "/IM", "brolt-shield.exe"}));
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"/F", "/IM", "goodbyedpi.exe"}));
  // The folder is opened through the spawn function, not the runner, which is why the runner saw
  // four calls. The path is one argument despite its blank.
  EXPECT_EQ(spawned,
            (std::vector<SpawnCall>{{"explorer", {"C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield"}}}));
}

}  // namespace
}  // namespace brolt
