// The logon task: schtasks command lines against recorded exit codes, and
// systemd user units registered for real with systemctl --user in a
// temporary configuration folder (it works on unit files without a running
// user manager).
#include <gtest/gtest.h>

#include "platform/logon_task.h"
#include "platform/testing/fake_process_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/windows_text.h"

namespace brolt {
namespace {

// The space in the user folder matters: both schtasks tests depend on it, because an unquoted path
// would split into two arguments at "Nour Ali".
const fs::path kExe = "C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield\\brolt-shield.exe";

TEST(SchtasksLogonTasks, CommandLines) {
  // Queued results are used up in order, one per call, so each push must match the call it is
  // meant for. The calls are also recorded, and the indexes below count them across the whole
  // test.
  FakeProcessRunner runner;
  auto tasks = make_schtasks_logon_tasks(runner);
  runner.push_output(0, "SUCCESS: The scheduled task \"BroltDpiShield\" has successfully been created.\r\n");
  EXPECT_TRUE(tasks->create({"BroltDpiShield", kExe, {"--daemon", "--profile", "tr-general"}, true}));
  runner.push_output(1, "", "ERROR: Access is denied.\r\n");
  // With a non-zero exit, the error is the program's stderr text unchanged, down to the trailing
  // line break.
  auto refused = tasks->create({"BroltDpiShield", kExe, {"--daemon"}, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ERROR: Access is denied.\r\n");

  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "schtasks.exe");
  // The value after /tr is a single argument that is itself a command line, so the program path
  // carries its own quotes inside it.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                               "/create", "/tn", "BroltDpiShield", "/tr",
                               "\"C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield\\brolt-shield.exe\" "
                               "--daemon --profile tr-general",
                               "/sc", "onlogon", "/rl", "highest", "/f"}));
  // Index 4 is the action after /tr and index 8 the level after /rl. The last task field picks
  // that level: true gave "highest" above, false gives "limited" here.
  EXPECT_EQ(calls[1].args[4],
            "\"C:\\Users\\Nour Ali\\AppData\\Local\\Brolt\\addons\\shield\\brolt-shield.exe\" --daemon");
  EXPECT_EQ(calls[1].args[8], "limited");

  runner.push_output(0, "");
  runner.push_output(1, "");
  // This is a failure to run at all, not an exit code. Since exists returns a plain yes or no,
  // both kinds count as absent.
  runner.push(fail("The system cannot find the file specified."));
  EXPECT_TRUE(tasks->exists("BroltDpiShield"));
  EXPECT_FALSE(tasks->exists("BroltDpiShield"));
  EXPECT_FALSE(tasks->exists("BroltDpiShield"));
  EXPECT_EQ(runner.calls()[2].args, (std::vector<std::string>{"/query", "/tn", "BroltDpiShield"}));

  runner.push_output(1, "", "ERROR: The system cannot find the file specified.\r\n");
  EXPECT_FALSE(tasks->remove("BroltDpiShield"));
  // Two creates took indexes 0 and 1 and three queries 2 to 4, which puts the delete at 5.
  EXPECT_EQ(runner.calls()[5].args, (std::vector<std::string>{"/delete", "/tn", "BroltDpiShield", "/f"}));
}

// The action the task runs and the elevated retry both keep a hostile
// profile as the one argument after --profile.
TEST(SchtasksLogonTasks, HostileProfileStaysOneArgument) {
  // Each value targets a different parsing layer: spaces and double quotes for the Windows command
  // line, single quotes, $ and backticks for PowerShell, and a final backslash that could escape a
  // closing quote.
  for (std::string id : {"x /ru SYSTEM", "a\"b\" /f", "'; Start-Process calc; '", "$env:TEMP", "`n", "ends\\"}) {
    FakeProcessRunner runner;
    auto tasks = make_schtasks_logon_tasks(runner);
    LogonTask task{"BroltDpiShield", kExe, {"--daemon", "--profile", id}, false};
    // No result is queued and the return value is ignored, as only the recorded command line is
    // examined.
    tasks->create_elevated(task);
    auto call = runner.calls().at(0);
    ASSERT_EQ(call.program, "powershell");
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ((std::vector<std::string>(call.args.begin(), call.args.begin() + 3)),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand"}));
    auto script = test::powershell_decoded(call.args[3]);
    ASSERT_TRUE(script);
    const std::string head = "Start-Process schtasks.exe -ArgumentList ";
    ASSERT_TRUE(script->starts_with(head)) << *script;
    // The literal starts right after the head. Decoding it undoes PowerShell's quoting and leaves
    // the command line meant for schtasks, which is then split twice: once into its arguments,
    // then again for the action at index 4.
    auto list = test::powershell_literal_at(*script, head.size());
    ASSERT_TRUE(list) << *script;
    EXPECT_TRUE(script->ends_with("' -Verb RunAs -WindowStyle Hidden")) << *script;

    // schtasks receives exactly the plain try's arguments ...
    auto schtasks_args = test::windows_split_arguments(*list);
    EXPECT_EQ(schtasks_args, schtasks_create_args(task)) << id;
    // ... and the task's action splits back into the program and its arguments.
    auto action = test::windows_split_arguments(schtasks_args.at(4));
    EXPECT_EQ(action, (std::vector<std::string>{kExe.string(), "--daemon", "--profile", id}));
  }
}

bool have_program(const char* name) {
  // The shell's "command -v" exits with 0 only when it finds the name, which becomes part of the
  // shell text.
  return system_process_runner().run({"sh", {"-c", std::string("command -v ") + name}, {}, {}, {}})->exit_code == 0;
}

TEST(SystemdUserLogonTasks, RegistersEnablesAndRemovesAUnit) {
  if (!have_program("systemctl")) GTEST_SKIP() << "no systemctl";
  test::TempDir tmp;
  fs::path config = tmp / "config";
  auto tasks = make_systemd_user_logon_tasks(system_process_runner(), config);
  // The configuration folder does not exist yet. Unlike the schtasks variant, where a failed
  // delete is reported, removing an absent unit here succeeds.
  EXPECT_FALSE(tasks->exists("BroltDpiShield"));
  EXPECT_TRUE(tasks->remove("BroltDpiShield"));  // nothing to remove

  LogonTask task{"BroltDpiShield", "/opt/brolt/addons/shield/brolt-shield", {"--daemon", "--profile", "a \"b\" $c %d"}};
  auto made = tasks->create(task);
  ASSERT_TRUE(made) << made.error();
  fs::path unit = config / "systemd/user/BroltDpiShield.service";
  // systemd expands $ and % inside ExecStart, so both are doubled to stay literal, while inner
  // double quotes get a backslash.
  EXPECT_EQ(test::read_text(unit),
            "[Unit]\nDescription=BroltDpiShield at logon\n\n[Service]\nType=simple\n"
            "ExecStart=\"/opt/brolt/addons/shield/brolt-shield\" \"--daemon\" \"--profile\" \"a \\\"b\\\" $$c %%d\"\n\n"
            "[Install]\nWantedBy=default.target\n");
  // This link is what enabling adds for WantedBy=default.target; the unit file alone would not
  // start at logon.
  EXPECT_TRUE(fs::is_symlink(config / "systemd/user/default.target.wants/BroltDpiShield.service"));
  EXPECT_TRUE(tasks->exists("BroltDpiShield"));

  ASSERT_TRUE(tasks->remove("BroltDpiShield"));
  EXPECT_FALSE(fs::exists(unit));
  // symlink_status looks at the link itself. A plain exists would follow it and also report false
  // for a dangling link left behind after the unit was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(config / "systemd/user/default.target.wants/BroltDpiShield.service")));
  EXPECT_FALSE(tasks->exists("BroltDpiShield"));

  // Such a name would place the unit outside the systemd/user folder. The next case is refused for
  // its program path, which is not absolute.
  EXPECT_FALSE(tasks->create({"../escape", "/bin/true", {}}));
  EXPECT_FALSE(tasks->create({"Relative", "bin/true", {}}));
}

// systemd's own reader finds nothing to warn about in a unit whose
// arguments hold every kind of character it would otherwise interpret.
TEST(SystemdUserLogonTasks, SystemdReadsTheUnitWithoutComplaint) {
  if (!have_program("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  test::TempDir tmp;
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  fs::path unit = tmp / "BroltDpiShield.service";
  // The raw newline is the hardest part of this argument: written unescaped, it would end the
  // ExecStart line early.
  test::write_text(
      unit, systemd_user_unit(
                {"BroltDpiShield", "/bin/true", {"--profile", "q\"uote\\back $VAR ${X} %h ; `tick` 'single'\n\x01"}}));
  auto out = system_process_runner().run(
      {"systemd-analyze",
       {"verify", "--user", unit.string()},
       {},
       std::chrono::seconds(60),
       {{"XDG_RUNTIME_DIR", (tmp / "run").string()}, {"XDG_CONFIG_HOME", (tmp / "config").string()}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // systemd-analyze can print warnings and still exit with 0, so stderr must be empty as well.
  EXPECT_EQ(out->err, "");
}

}  // namespace
}  // namespace brolt
