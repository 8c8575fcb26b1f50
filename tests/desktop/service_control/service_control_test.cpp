// The desktop's control of the background service, against recorded tool
// output and a fake clock; the runners' exact command lines.
#include <gtest/gtest.h>

#include "common/base64.h"
#include "desktop/core/runners/command_runners.h"
#include "desktop/core/service_control/service_control.h"
#include "platform/detached_spawn.h"
#include "platform/testing/fake_process_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

const char* kScRunning =
    "\r\nSERVICE_NAME: BroltNetworkService \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 4  RUNNING \r\n                                (STOPPABLE, NOT_PAUSABLE)\r\n";
const char* kScStopped = "SERVICE_NAME: BroltTestService\r\n        STATE              : 1  STOPPED \r\n";
const char* kScMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed "
    "service.\r\n";

TEST(ServiceStatusText, ClassifiesToolAnswers) {
  struct Case {
    std::string out;
    std::string status;
  };
  const std::vector<Case> sc = {
      {kScRunning, "Active"},
      {"STATE : 2 START_PENDING", "Starting"},
      {"STATE : 2 START_PENDING RUNNING", "Active"},
      {kScStopped, "Stopped"},
      {"STATE : 7 PAUSED", "Inactive"},
      {kScMissing, "Not Installed"},
      {"RUNNING but no state line", "Not Installed"},
      {"STATE : 4 RUNNING (does not exist)", "Not Installed"},
      {"", "Not Installed"},
  };
  for (const auto& c : sc) EXPECT_EQ(classify_sc_query(c.out), status_from_text(c.status)) << c.out;
  const std::vector<Case> systemd = {
      {"LoadState=loaded\nActiveState=active\n", "Active"},
      {"ActiveState=activating\nLoadState=loaded\n", "Starting"},
      {"LoadState=loaded\nActiveState=inactive\n", "Stopped"},
      {"LoadState=loaded\nActiveState=failed\n", "Stopped"},
      {"LoadState=loaded\nActiveState=deactivating\n", "Inactive"},
      {"LoadState=not-found\nActiveState=inactive\n", "Not Installed"},
      {"", "Not Installed"},
  };
  for (const auto& c : systemd)
    EXPECT_EQ(status_of(service_state_from_systemctl_show(c.out)), status_from_text(c.status)) << c.out;
  EXPECT_EQ(status_from_text("Active"), (ServiceStatus{true, true, "Active"}));
  EXPECT_EQ(status_from_text("Stopped"), (ServiceStatus{true, false, "Stopped"}));
  EXPECT_EQ(status_from_text("Not Installed"), (ServiceStatus{false, false, "Not Installed"}));
  EXPECT_EQ(service_status_json({true, false, "Stopped"}).text,
            R"({"is_installed":true,"is_running":false,"status_text":"Stopped"})");
}

// Windows tools answered by a script keyed on the command line.
class WindowsControl : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeClock clock;
  FakeProcessRunner runner;
  std::vector<std::vector<std::string>> spawned;
  bool process_up = false;
  std::string sc_main = kScStopped, sc_legacy = kScMissing;
  int plain_exit = 0, elevated_exit = 0;
  std::unique_ptr<ServiceTools> tools =
      make_windows_service_tools(runner, [this](const std::string& p, const std::vector<std::string>& a) {
        std::vector<std::string> all{p};
        all.insert(all.end(), a.begin(), a.end());
        spawned.push_back(all);
        if (a == std::vector<std::string>{"--standalone"}) process_up = true;
        return Status{};
      });
  ServiceControlSettings settings{{dir / "brolt-service.exe", dir / "resources" / "brolt-service.exe"},
                                  {dir / "uninstall.exe"}};
  std::unique_ptr<ServiceControl> control;

  void SetUp() override {
    runner.set_handler([this](const ProcessRequest& r) -> Result<ProcessOutput> {
      if (r.program == "tasklist.exe")
        return ProcessOutput{0, false,
                             process_up ? "\r\nbrolt-service.exe   4242 Services   0   9,000 K\r\n"
                                        : "INFO: No tasks are running which match the specified criteria.\r\n",
                             ""};
      if (r.program == "sc.exe")
        return ProcessOutput{0, false, r.args.at(1) == "BroltTestService" ? sc_legacy : sc_main, ""};
      if (r.program == "powershell") {
        bool elevated = r.args.at(3).starts_with("$p = Start-Process");
        int code = elevated ? elevated_exit : plain_exit;
        return ProcessOutput{code, false, "", code ? "The operation was canceled by the user.\r\n" : ""};
      }
      return ProcessOutput{0, false, "", ""};
    });
    control = std::make_unique<ServiceControl>(*tools, clock, settings);
  }
  size_t count(const std::string& program, const std::string& first_arg = "") {
    size_t n = 0;
    for (const auto& c : runner.calls())
      if (c.program == program && (first_arg.empty() || (!c.args.empty() && c.args[0] == first_arg))) n++;
    return n;
  }
  std::vector<std::string> elevated_commands(size_t from = 0) {
    std::vector<std::string> out;
    auto calls = runner.calls();
    for (size_t i = from; i < calls.size(); i++)
      if (const auto& c = calls[i]; c.program == "powershell" && !c.args.at(3).starts_with("$p = "))
        out.push_back(c.args.at(3));
    return out;
  }
};

TEST_F(WindowsControl, ARunningProcessIsActiveWithoutAskingTheServiceManager) {
  process_up = true;
  EXPECT_EQ(control->query_service_status(), status_from_text("Active"));
  EXPECT_EQ(count("sc.exe"), 0u);
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/NH", "/FI", "IMAGENAME eq brolt-service.exe"}));
}

TEST_F(WindowsControl, ALongerImageNameIsNotTheService) {
  runner.set_handler([](const ProcessRequest& r) -> Result<ProcessOutput> {
    if (r.program == "tasklist.exe")
      return ProcessOutput{0, false,
                           "my-brolt-service.exe  12 Console 1 5 K\r\nbrolt-service.exe.bak 13 Console 1 5 K\r\n", ""};
    return ProcessOutput{0, false, kScStopped, ""};
  });
  EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));
}

TEST_F(WindowsControl, StatusIsCachedForFiveWholeSeconds) {
  EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));
  clock.advance(4900ms);
  sc_main = kScRunning;
  EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));
  EXPECT_EQ(count("sc.exe"), 1u);
  clock.advance(100ms);
  EXPECT_EQ(control->query_service_status(), status_from_text("Active"));
  EXPECT_EQ(count("sc.exe"), 2u);
  EXPECT_EQ(count("tasklist.exe"), 3u);  // the process check runs every time
}

TEST_F(WindowsControl, TheLegacyServiceAnswersOnlyWhenTheMainOneIsUnknown) {
  sc_main = kScMissing;
  sc_legacy = kScStopped;
  EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));
  control->clear_cache();
  sc_legacy = kScMissing;
  EXPECT_EQ(control->query_service_status(), status_from_text("Not Installed"));
  EXPECT_EQ(count("sc.exe"), 4u);
}

TEST_F(WindowsControl, ADeclinedStartLaunchesTheProgramDirectly) {
  test::write_text(dir / "resources" / "brolt-service.exe", "x");
  plain_exit = 2;
  elevated_exit = 1;
  EXPECT_EQ(control->start_network_service(), status_from_text("Active"));
  EXPECT_EQ(elevated_commands(), std::vector<std::string>{"net start BroltNetworkService"});
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{(dir / "resources" / "brolt-service.exe").string(), "--standalone"}));
  EXPECT_EQ(clock.mono().time_since_epoch() >= 800ms, true);
}

TEST_F(WindowsControl, EveryActionClearsTheCache) {
  test::write_text(dir / "brolt-service.exe", "x");
  test::write_text(dir / "uninstall.exe", "x");
  const std::vector<std::function<void()>> actions = {
      [&] { control->stop_network_service(); },
      [&] { control->start_network_service(); },
      [&] { (void)control->install_network_service(); },
      [&] { (void)control->uninstall_network_service(); },
  };
  for (const auto& action : actions) {
    clock.advance(5s);
    process_up = false;
    sc_main = kScStopped;
    EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));
    sc_main = kScRunning;
    action();
    // Well within 5 s of the cached "Stopped": only a cleared cache shows the change.
    EXPECT_EQ(control->query_service_status(), status_from_text("Active"));
  }
  // The direct launch clears it too.
  clock.advance(5s);
  process_up = false;
  sc_main = kScStopped;
  control->query_service_status();
  sc_main = kScRunning;
  control->start_service_standalone();
  process_up = false;
  EXPECT_EQ(control->query_service_status(), status_from_text("Active"));
}

TEST_F(WindowsControl, InstallAndUninstallCommandTexts) {
  // No service program on disk: the message, and nothing elevated.
  EXPECT_EQ(control->install_network_service().error(), kNoServiceProgram);
  EXPECT_TRUE(elevated_commands().empty());
  EXPECT_TRUE(control->uninstall_network_service());
  EXPECT_EQ(elevated_commands(),
            std::vector<std::string>{"& sc.exe stop BroltNetworkService; & sc.exe delete BroltNetworkService"});

  // A folder with a quote in its name cannot end the quoted path.
  test::TempDir odd;
  fs::path quoted = odd / "O'Brien" / "brolt-service.exe";
  test::write_text(quoted, "x");
  ServiceControl c3(*tools, clock, ServiceControlSettings{{quoted}, {}});
  size_t mark = runner.calls().size();
  ASSERT_TRUE(c3.install_network_service());
  ASSERT_TRUE(c3.uninstall_network_service());
  std::string q = (odd / "O''Brien" / "brolt-service.exe").string();
  EXPECT_EQ(
      elevated_commands(mark),
      (std::vector<std::string>{
          "& '" + q + "' --install; & sc.exe config BroltNetworkService start= auto; & net start BroltNetworkService",
          "& '" + q + "' --uninstall; & sc.exe stop BroltNetworkService; & sc.exe delete BroltNetworkService"}));
}

TEST_F(WindowsControl, FailedConsentIsReportedAndLeavesTheCache) {
  test::write_text(dir / "brolt-service.exe", "x");
  plain_exit = 1;
  elevated_exit = 1;
  EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));
  EXPECT_EQ(control->install_network_service().error(),
            "Operation failed or was cancelled by user: The operation was canceled by the user.\r\n");
  sc_main = kScRunning;
  EXPECT_EQ(control->query_service_status(), status_from_text("Stopped"));  // still cached
}

TEST_F(WindowsControl, UninstallerLaunch) {
  EXPECT_EQ(control->launch_uninstaller().error(), kNoUninstaller);
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"powershell", "-NoProfile", "-Command",
                                                  "Start-Process 'ms-settings:appsfeatures'"}));
  test::write_text(dir / "uninstall.exe", "x");
  EXPECT_TRUE(control->launch_uninstaller());
  EXPECT_EQ(elevated_commands(), std::vector<std::string>{"Start-Process '" + (dir / "uninstall.exe").string() + "'"});
}

TEST_F(WindowsControl, RestartStopsWaitsAndStarts) {
  auto start = clock.mono();
  process_up = true;
  EXPECT_EQ(control->restart_network_service(), status_from_text("Active"));
  EXPECT_EQ(elevated_commands(),
            (std::vector<std::string>{"net stop BroltNetworkService", "net start BroltNetworkService"}));
  EXPECT_EQ(count("taskkill"), 1u);
  EXPECT_EQ(clock.mono() - start, 2000ms);  // 600 after stop, 600 between, 800 after start
}

TEST(ElevatedPowershell, PlainSuccessNeverAsksForConsent) {
  FakeProcessRunner runner;
  ASSERT_TRUE(run_elevated_powershell(runner, "net start X"));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "powershell");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "net start X"}));
}

TEST(ElevatedPowershell, TheElevatedCommandTravelsEncodedAndItsExitCodeCounts) {
  FakeProcessRunner runner;
  const std::string command = "& 'C:\\Users\\O''Brien\\x.exe' --install; Write-Host \"done\" é";
  runner.push_output(1, "", "plain failed");
  runner.push_output(3, "", "");
  EXPECT_EQ(run_elevated_powershell(runner, command).error(), "Operation failed or was cancelled by user: exit code 3");
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string& wrapper = calls[1].args.at(3);
  const std::string prefix =
      "$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
      "'-NoProfile -NonInteractive -EncodedCommand ";
  ASSERT_EQ(wrapper.rfind(prefix, 0), 0u);
  const std::string suffix = "'; exit $p.ExitCode";
  ASSERT_TRUE(wrapper.ends_with(suffix));
  auto decoded = base64_decode(wrapper.substr(prefix.size(), wrapper.size() - prefix.size() - suffix.size()));
  ASSERT_TRUE(decoded);
  std::string ascii;
  for (size_t i = 0; i + 1 < decoded->size(); i += 2) {
    uint16_t unit = uint8_t((*decoded)[i]) | (uint8_t((*decoded)[i + 1]) << 8);
    ascii += unit < 0x80 ? char(unit) : '?';
  }
  EXPECT_EQ(ascii, "& 'C:\\Users\\O''Brien\\x.exe' --install; Write-Host \"done\" ?");

  runner.push_output(1, "", "");
  runner.push(fail("No such file or directory (os error 2)"));
  EXPECT_EQ(run_elevated_powershell(runner, "x").error(),
            "Failed to request UAC elevation: No such file or directory (os error 2)");
}

TEST(ElevatedArgv, PkexecGetsTheSameArgumentListAfterAPlainFailure) {
  FakeProcessRunner runner;
  ASSERT_TRUE(run_elevated(runner, {"systemctl", "start", "BroltNetworkService.service"}, false));
  EXPECT_EQ(runner.calls().size(), 1u);

  runner.push_output(1, "", "Interactive authentication required.\n");
  runner.push_output(126, "", "Error executing command as another user: Request dismissed\n");
  EXPECT_EQ(run_elevated(runner, {"/opt/it's here/brolt-service", "--install"}, false).error(),
            "Operation failed or was cancelled by user: Error executing command as another user: Request dismissed\n");
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].program, "/opt/it's here/brolt-service");
  EXPECT_EQ(calls[2].program, "pkexec");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"/opt/it's here/brolt-service", "--install"}));
}

// Root has nothing to ask for: no prompt, and the program's own failure is
// what the caller sees, not a consent failure.
TEST(ElevatedArgv, AsRootThePlainRunsOwnAnswerStands) {
  FakeProcessRunner runner;
  runner.push_output(1, "", "Failed to enable unit: Unit file is masked.\n");
  EXPECT_EQ(run_elevated(runner, {"/opt/brolt/brolt-service", "--install"}, true).error(),
            "Elevated command failed (exit code 1): Failed to enable unit: Unit file is masked.");
  runner.push(fail("No such file or directory (os error 2)"));
  EXPECT_EQ(run_elevated(runner, {"/opt/brolt/brolt-uninstall"}, true).error(),
            "Failed to run /opt/brolt/brolt-uninstall: No such file or directory (os error 2)");
  ASSERT_TRUE(run_elevated(runner, {"true"}, true));
  for (const auto& c : runner.calls()) EXPECT_NE(c.program, "pkexec");

  test::TempDir proc;
  FakeProcessRunner tools_runner;
  auto tools = make_linux_service_tools(
      tools_runner, [](const std::string&, const std::vector<std::string>&) { return Status{}; }, proc.path(), true);
  tools_runner.push_output(1, "", "Unit BroltNetworkService.service not loaded.\n");
  EXPECT_EQ(tools->uninstall(std::nullopt).error(), "Unit BroltNetworkService.service not loaded.");
  tools_runner.push_output(1, "", "Job failed.\n");
  tools->elevated_start();
  ASSERT_EQ(tools_runner.calls().size(), 2u);
  for (const auto& c : tools_runner.calls()) EXPECT_EQ(c.program, "systemctl");
}

TEST(LinuxServiceTools, FindsTheProcessByExactNameAndAsksSystemd) {
  test::TempDir proc;
  test::write_text(proc / "1" / "comm", "systemd\n");
  test::write_text(proc / "77" / "comm", "brolt-service-x\n");
  test::write_text(proc / "self" / "comm", "brolt-service\n");
  FakeProcessRunner runner;
  std::vector<std::string> spawned;
  auto tools = make_linux_service_tools(
      runner,
      [&](const std::string& p, const std::vector<std::string>&) {
        spawned.push_back(p);
        return Status{};
      },
      proc.path());
  EXPECT_FALSE(tools->service_process_running());
  test::write_text(proc / "4242" / "comm", "brolt-service\n");
  EXPECT_TRUE(tools->service_process_running());

  runner.push_output(0, "LoadState=not-found\nActiveState=inactive\n");
  runner.push_output(0, "LoadState=loaded\nActiveState=failed\n");
  EXPECT_EQ(tools->query_manager(), status_from_text("Stopped"));
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"show", "-p", "LoadState,ActiveState", "BroltNetworkService.service"}));
  EXPECT_EQ(calls[1].args.back(), "BroltTestService.service");

  ASSERT_TRUE(tools->install("/opt/brolt/brolt-service"));
  ASSERT_TRUE(tools->uninstall(std::nullopt));
  calls = runner.calls();
  calls.erase(calls.begin(), calls.begin() + 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "/opt/brolt/brolt-service");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--install"});
  EXPECT_EQ(calls[1].program, "systemctl");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"disable", "--now", "BroltNetworkService.service"}));

  // A refused plain start asks for consent with the same argument list.
  runner.push_output(1, "", "Interactive authentication required.\n");
  tools->elevated_start();
  calls = runner.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[5].program, "pkexec");
  EXPECT_EQ(calls[5].args,
            (std::vector<std::string>{"systemctl", "start", "--no-block", "BroltNetworkService.service"}));
}

TEST(DetachedSpawn, StartsARealProgramWithoutWaiting) {
  test::TempDir dir;
  fs::path marker = dir / "started";
  ASSERT_TRUE(spawn_detached("sh", {"-c", "echo $$ > '" + marker.string() + "'"}));
  EXPECT_TRUE(test::eventually([&] { return fs::exists(marker) && !test::read_text(marker).empty(); }));
  auto missing = spawn_detached((dir / "no-such-program").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace brolt
