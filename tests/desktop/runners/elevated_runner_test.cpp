// The consent-prompt runners: the encoded PowerShell's paths and texts over
// recorded exits, and the Linux helper started through stand-in prompt
// programs that are real processes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/core/runners/command_runners.h"
#include "desktop/core/runners/elevated_runner.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(EncodedPowerShell, AnswersEachExitWithItsText) {
  struct Case {
    bool elevate, already;
    Result<ProcessOutput> out;
    Result<std::string> expected;
  };
  auto exit_with = [](int code, std::string out, std::string err) {
    return Result<ProcessOutput>(ProcessOutput{code, false, std::move(out), std::move(err)});
  };
  const std::vector<Case> cases = {
      {true, false, exit_with(0, "ignored\r\n", ""), std::string("Success")},
      {true, false, exit_with(1223, "", "x"), fail(kConsentDeclined)},
      {true, false, exit_with(5, "", "  Access is denied.\r\n"),
       fail("Elevated command failed (exit code 5): Access is denied.")},
      {true, false, fail("The system cannot find the file specified. (os error 2)"),
       fail("Failed to request UAC elevation: The system cannot find the file specified. (os error 2)")},
      {false, false, exit_with(0, "  done \r\n", ""), std::string("done")},
      {false, false, exit_with(1, "", " bad\r\n"), fail("PowerShell command failed: bad")},
      {false, false, fail("gone (os error 2)"), fail("Failed to run PowerShell: gone (os error 2)")},
      {true, true, exit_with(0, "already root\n", ""), std::string("already root")},
  };
  for (const auto& c : cases) {
    FakeProcessRunner runner;
    runner.push(c.out);
    EXPECT_EQ(run_encoded_powershell(runner, "Write-Output 'x'", c.elevate, c.already), c.expected);
    const auto args = runner.calls().at(0).args;
    if (c.elevate && !c.already) {
      ASSERT_EQ(args.size(), 4u);
      EXPECT_EQ(args[2], "-Command");
      EXPECT_EQ(test::decoded_script(args[3]), "Write-Output 'x'");
      EXPECT_EQ(args[3], encoded_elevation_wrapper(powershell_encoded("Write-Output 'x'")));
    } else {
      EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand",
                                                powershell_encoded("Write-Output 'x'")}));
    }
  }
}

TEST(EncodedPowerShell, CarriesAnyTextUnchanged) {
  const std::string script = "Set-DnsClientServerAddress -InterfaceAlias 'شبكة المنزل 😀' -ResetServerAddresses;\n";
  EXPECT_EQ(test::decoded_script(powershell_encoded(script)), script);
  EXPECT_EQ(encoded_elevation_wrapper("QQA="),
            "try { $p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
            "'-NoProfile','-NonInteractive','-EncodedCommand','QQA=' -ErrorAction Stop; exit $p.ExitCode } catch { "
            "exit 1223 }");
}

// A stand-in for pkexec: runs the program it is given, or ends as scripted.
fs::path prompt_program(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  test::write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(NetworkHelperRun, TheConsentPromptsAnswersBecomeTheSameTexts) {
  test::TempDir dir;
  fs::path helper =
      prompt_program(dir.path(), "helper", "echo \"ran $*\"; echo 'one op failed' >&2; exit ${HELPER_EXIT:-0}");
  const std::vector<std::string> args{"--keep-going", "ecn", "on"};
  struct Case {
    std::string prompt_body;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      // The helper's report comes through the prompt.
      {"exec \"$@\"", std::string("ran --keep-going ecn on")},
      {"echo 'Not authorized' >&2; exit 126", fail(kConsentDeclined)},
      {"exit 127", fail(kConsentDeclined)},
      {"HELPER_EXIT=5 exec \"$@\"", fail("Elevated command failed (exit code 5): one op failed")},
  };
  for (const auto& c : cases) {
    fs::path prompt = prompt_program(dir.path(), "prompt", c.prompt_body);
    EXPECT_EQ(run_network_helper(system_process_runner(), {helper, prompt.string()}, args, true, false), c.expected)
        << c.prompt_body;
  }
  EXPECT_EQ(
      run_network_helper(system_process_runner(), {helper, (dir.path() / "no-prompt").string()}, args, true, false)
          .error()
          .rfind("Failed to request UAC elevation: ", 0),
      0u);
  EXPECT_EQ(run_network_helper(system_process_runner(), {dir.path() / "absent", "pkexec"}, args, true, false).error(),
            "Failed to request UAC elevation: " + (dir.path() / "absent").string() + " is not installed");
  // Already root: no prompt, the helper's own output.
  EXPECT_EQ(run_network_helper(system_process_runner(), {helper, "/nonexistent/prompt"}, args, true, true),
            std::string("ran --keep-going ecn on"));
}

// Asked before anything is measured or written: whether a run could start
// the helper at all, with the text the run itself would fail with.
TEST(NetworkHelperRun, ReadinessIsKnownBeforeARun) {
  test::TempDir dir;
  fs::path helper = prompt_program(dir.path(), "helper", "exit 0");
  fs::path prompt = prompt_program(dir.path(), "prompt", "exec \"$@\"");
  const fs::path absent = dir.path() / "absent";
  struct Case {
    HelperLaunch launch;
    bool already_elevated;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{helper, prompt.string()}, false, std::nullopt},
      {{helper, "sh"}, false, std::nullopt},  // a prompt found in PATH
      {{helper, absent.string()}, false, "Failed to request UAC elevation: " + absent.string() + " is not installed"},
      {{helper, "brolt-no-such-prompt"},
       false,
       "Failed to request UAC elevation: brolt-no-such-prompt is not installed"},
      {{absent, prompt.string()}, false, "Failed to request UAC elevation: " + absent.string() + " is not installed"},
      // As root no prompt is needed, only the helper.
      {{helper, absent.string()}, true, std::nullopt},
      {{absent, prompt.string()}, true, "Failed to run PowerShell: " + absent.string() + " is not installed"},
  };
  for (const auto& c : cases) {
    Status st = network_helper_ready(c.launch, true, c.already_elevated);
    if (c.error) {
      EXPECT_EQ(st.error(), *c.error);
      // The run itself fails the same way.
      auto run = run_network_helper(system_process_runner(), c.launch, {"ecn", "on"}, true, c.already_elevated);
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().substr(0, run.error().find(':')), c.error->substr(0, c.error->find(':')));
    } else {
      EXPECT_TRUE(st) << st.error();
    }
  }
}

}  // namespace
}  // namespace brolt
