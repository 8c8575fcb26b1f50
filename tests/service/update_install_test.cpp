// The service side of self-update: staged installer, signature check on a
// private copy, transient unit, and the desktop relaunch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/minisign.h"
#include "common/service_log.h"
#include "platform/testing/fake_process_runner.h"
#include "platform/testing/fake_user_sessions.h"
#include "service/update_installer.h"
#include "tests/support/minisign_signer.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Runs the pending update step and the post-install step against fake processes, user sessions and
// clock, then judges them by the commands requested, the files left and the lines logged. A test
// stages an installer with or without a signature and runs pending_update_step, which moves the
// file from its pending to its installing name and starts a copy from env.staging. The installing
// file then serves as the marker that post_install_step clears before it relaunches the desktop.
// Runner calls and the log pile up across passes, so tests with several cases in a loop remove the
// log and count only new calls.
class UpdateInstallTest : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  test::TempDir root;
  FakeClock clock{1'750'000'000};
  FakeProcessRunner runner;
  FakeUserSessions sessions;
  test::MinisignSigner signer;
  // Declared after the runner, sessions, clock, signer and root because members are initialised in
  // declaration order and this one is built from all of them.
  UpdateEnv env{runner,
                sessions,
                clock,
                signer.public_key_setting(),
                root / "updates",
                root / "private" / "installer",
                "/opt/brolt/desktop",
                {}};
  const std::string payload = "#!/bin/sh\necho installing\n";

  void SetUp() override {
    set_service_log_echo(false);
    fs::create_directories(env.updates);
  }
  // Runs after a failed ASSERT too, so a failing test does not leave the echo off for the next
  // one.
  void TearDown() override { set_service_log_echo(true); }

  // With nullopt no signature file is written at all, which is a different case from a signature
  // that does not parse. The signature goes in before the installer it belongs to.
  void stage(const std::string& bytes, std::optional<std::string> sig) {
    if (sig) test::write_text(pending_signature_path(env), *sig);
    test::write_text(pending_update_path(env), bytes);
  }
  std::string log() { return test::read_text(service_log_path()); }
  // Counts occurrences anywhere in the log, so callers can pass just the start of a message. The
  // search resumes one character past each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  size_t count(const std::string& text) {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(UpdateInstallTest, AGoodSignatureStartsTheVerifiedCopyOnceInItsOwnUnit) {
  struct Case {
    InstallerForm form;
    bool prehashed;
    std::vector<std::string> before_copy, after_copy;  // the command around the copy's path
  } cases[] = {
      {InstallerForm::WindowsSetup, true, {}, {"/S"}},
      {InstallerForm::WindowsSetup, false, {}, {"/S"}},
      {InstallerForm::DebianPackage, false, {"/usr/bin/dpkg", "--install"}, {}},
  };
  // Calls from earlier rounds stay in the runner; this is how many to cut off the front before
  // looking at the current round.
  size_t seen = 0;
  for (const auto& c : cases) {
    env.form = c.form;
    // Four systemd-run options come first, then the command's own words, then the path: index 4
    // for the Windows setup, 6 for dpkg with its two words.
    const size_t copy_at = 4 + c.before_copy.size();
    // The checks sit in the handler because they must see the file and its folder at the moment
    // the command is requested, not after the step returns. They are EXPECTs since a lambda that
    // returns a value cannot use ASSERT.
    runner.set_handler([&](const ProcessRequest& r) -> Result<ProcessOutput> {
      // What runs is the checked copy, in a folder only root can reach.
      EXPECT_EQ(test::read_text(r.args.at(copy_at)), payload);
      struct stat st {};
      EXPECT_EQ(::stat(fs::path(r.args.at(copy_at)).parent_path().c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      return ProcessOutput{0, false, "", ""};
    });
    stage(payload, signer.sign_base64(payload, c.prehashed));
    pending_update_step(env);
    pending_update_step(env);  // nothing pending any more
    auto calls = runner.calls();
    calls.erase(calls.begin(), calls.begin() + seen);
    seen += calls.size();
    ASSERT_EQ(calls.size(), 1u) << log();
    EXPECT_EQ(calls[0].program, "systemd-run");
    const auto& args = calls[0].args;
    // Must stop the test on a mismatch, as the slices below index by these sizes: 4 + 1 + 1 = 6
    // arguments for the Windows setup, 6 + 1 + 0 = 7 for dpkg.
    ASSERT_EQ(args.size(), copy_at + 1 + c.after_copy.size());
    // The unit name ends in the fake clock's seconds, 1'750'000'000. The extra parentheses keep
    // the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
              (std::vector<std::string>{"--unit=brolt-installer-1750000000", "--collect", "--no-block", "--quiet"}));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + copy_at), c.before_copy);
    EXPECT_EQ(fs::path(args[copy_at]).parent_path(), env.staging);
    EXPECT_EQ(std::vector<std::string>(args.begin() + copy_at + 1, args.end()), c.after_copy);
    EXPECT_TRUE(fs::exists(installing_update_path(env)));  // the marker for the next start
    EXPECT_FALSE(fs::exists(pending_update_path(env)));
    EXPECT_FALSE(fs::exists(pending_signature_path(env)));
    EXPECT_EQ(
        count("[AUTO-UPDATER] Found pending_update.exe in ProgramData. Spawning detached elevated installer...\n"), 1u);
    EXPECT_EQ(count("[AUTO-UPDATER] Detached installer spawned. Waiting for installer upgrade hook.\n"), 1u);
    // Each round expects a count of exactly one, so the lines of this round must not reach the
    // next.
    fs::remove(service_log_path());
  }
}

TEST_F(UpdateInstallTest, MissingOrWrongSignatureDeletesBothFilesAndStartsNothing) {
  test::MinisignSigner other;
  struct Case {
    const char* name;
    std::optional<std::string> sig;
    std::string expected;
  };
  // Each text is matched as a prefix, so the garbage case pins down only that the check failed,
  // not the reason given. The "other bytes" signature comes from the right key but covers one more
  // character than the staged file.
  const std::vector<Case> cases = {
      {"no signature", std::nullopt, "Update signature missing: "},
      {"other key", other.sign_base64(payload), std::string("Update signature check failed: ") + kSignatureOtherKey},
      {"other bytes", signer.sign_base64(payload + "x"),
       std::string("Update signature check failed: ") + kSignatureFailed},
      {"garbage", "////", "Update signature check failed: "},
  };
  for (const auto& c : cases) {
    stage(payload, c.sig);
    pending_update_step(env);
    // A second pass would log the failure again if the first had left the installer pending; the
    // count of one below rules that out.
    pending_update_step(env);
    EXPECT_TRUE(runner.calls().empty()) << c.name;
    EXPECT_FALSE(fs::exists(pending_update_path(env))) << c.name;
    EXPECT_FALSE(fs::exists(installing_update_path(env))) << c.name;
    EXPECT_FALSE(fs::exists(pending_signature_path(env))) << c.name;
    EXPECT_EQ(count("[AUTO-UPDATER] Failed to spawn installer: " + c.expected), 1u) << c.name << "\n" << log();
    // Either outcome is fine: the folder was never made, or it was made and no copy remains in it.
    EXPECT_TRUE(!fs::exists(env.staging) || fs::is_empty(env.staging)) << c.name;
    fs::remove(service_log_path());
  }
}

TEST_F(UpdateInstallTest, SwappingTheStagedFileAfterTheCheckChangesNothing) {
  const std::string evil = "#!/bin/sh\nrm -rf /\n";
  std::string ran;
  runner.set_handler([&](const ProcessRequest& r) -> Result<ProcessOutput> {
    ran = test::read_text(r.args.at(4));
    return ProcessOutput{0, false, "", ""};
  });
  stage(payload, signer.sign_base64(payload));
  // The hook overwrites both names in the updates folder once the check is done, so only a start
  // from the separate copy can still yield the payload.
  env.after_verify = [&](const fs::path&) {
    test::write_text(installing_update_path(env), evil);
    test::write_text(pending_update_path(env), evil);
  };
  pending_update_step(env);
  // Also proves that the command was requested, since `ran` would otherwise still be empty and the
  // loop below would pass with nothing to check.
  EXPECT_EQ(ran, payload);
  for (const auto& call : runner.calls())
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("installing_update"), std::string::npos);
}

TEST_F(UpdateInstallTest, AForeignStagingFolderIsRefused) {
  fs::create_directories(env.staging);
  // Giving the folder to another user needs root, so without it the test stops here. The signature
  // staged next is valid, which leaves the folder's owner as the reason for the refusal.
  ASSERT_EQ(::chown(env.staging.c_str(), 65534, 65534), 0);
  stage(payload, signer.sign_base64(payload));
  pending_update_step(env);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(count("[AUTO-UPDATER] Failed to spawn installer: Failed to copy the installer to "), 1u) << log();
}

TEST_F(UpdateInstallTest, AFailedMoveIsRetriedOnTheNextPass) {
  // A directory with something in it defeats both a plain remove and a rename of a file onto it.
  fs::create_directories(installing_update_path(env) / "blocker");  // cannot be deleted or replaced by a file
  stage(payload, signer.sign_base64(payload));
  pending_update_step(env);
  pending_update_step(env);
  // Two passes give two lines, because the failed move leaves the installer pending and each pass
  // tries again.
  EXPECT_EQ(count("[AUTO-UPDATER] Failed to spawn installer: Failed to move pending_update.exe to staging: "), 2u)
      << log();
  EXPECT_TRUE(fs::exists(pending_update_path(env)));
  EXPECT_TRUE(runner.calls().empty());
  fs::remove_all(installing_update_path(env));
  pending_update_step(env);
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(UpdateInstallTest, AFailedStartLeavesTheMarkerAndTheNextStartRelaunchesTheDesktop) {
  // Queued output for the first command: exit code 1, with the stderr text that the log line must
  // end in.
  runner.push_output(1, "", "Failed to connect to bus: No such file or directory\n");
  stage(payload, signer.sign_base64(payload));
  pending_update_step(env);
  EXPECT_EQ(count("[AUTO-UPDATER] Failed to spawn installer: Failed to spawn detached installer: Failed to connect to "
                  "bus: No such file or directory\n"),
            1u)
      << log();
  EXPECT_TRUE(fs::exists(installing_update_path(env)));

  // User id 65534 has to resolve to the name nobody, which the --machine argument below contains.
  sessions.answer = ActiveSession{"c2", 65534};
  post_install_step(env);
  EXPECT_FALSE(fs::exists(installing_update_path(env)));
  EXPECT_TRUE(fs::is_empty(env.staging));
  auto calls = runner.calls();
  // The first call is the installer start that failed, the second the desktop relaunch.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "systemd-run");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"--user", "--machine=nobody@.host", "--collect", "--no-block",
                                                     "--quiet", "/opt/brolt/desktop"}));
  std::string l = log();
  auto removed = l.find("[AUTO-UPDATER] Post-install cleanup: removed installing_update.exe.\n");
  auto relaunching = l.find("[AUTO-UPDATER] Relaunching desktop.exe into active interactive user session...\n");
  auto launched = l.find("[AUTO-UPDATER] desktop.exe launched successfully in user session.\n");
  // npos is the largest size_t, so a missing line could slip through the order checks below unless
  // it is ruled out first.
  ASSERT_NE(removed, std::string::npos);
  ASSERT_NE(relaunching, std::string::npos);
  ASSERT_NE(launched, std::string::npos);
  EXPECT_LT(removed, relaunching);
  EXPECT_LT(relaunching, launched);

  // Nothing left to clean: the next start does nothing.
  post_install_step(env);
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST_F(UpdateInstallTest, RelaunchFailuresAreLoggedWithTheirMessages) {
  struct Case {
    Result<ActiveSession> session;
    std::optional<ProcessOutput> tool;
    std::string message;
  };
  // `tool` is set only where the relaunch gets as far as running a command; the other cases must
  // fail before that. User id 4000123 must not exist on the machine running the test.
  const std::vector<Case> cases = {
      {fail(kNoActiveSession), std::nullopt, "No active console session found"},
      {ActiveSession{"3", 0}, std::nullopt, "WTSQueryUserToken failed for session 3: the session belongs to root"},
      {ActiveSession{"4", 4000123}, std::nullopt, "WTSQueryUserToken failed for session 4: no user with id 4000123"},
      {ActiveSession{"5", 65534},
       ProcessOutput{1, false, "", "Failed to start transient service unit: Access denied\n"},
       "CreateProcessAsUserW failed: Failed to start transient service unit: Access denied"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    if (c.tool) runner.push(*c.tool);
    sessions.answer = c.session;
    test::write_text(installing_update_path(env), "x");
    post_install_step(env);
    // The marker goes even when the relaunch fails, so a failure is logged once and not repeated
    // at every start.
    EXPECT_FALSE(fs::exists(installing_update_path(env)));
    // The newline closes the match, so the message must end there, with the tool's own trailing
    // newline not doubled.
    EXPECT_EQ(count("[AUTO-UPDATER] User session relaunch status: " + c.message + "\n"), 1u) << c.message << "\n"
                                                                                             << log();
    EXPECT_EQ(runner.calls().size() - seen, c.tool ? 1u : 0u);
    seen = runner.calls().size();
    fs::remove(service_log_path());
  }
}

}  // namespace
}  // namespace brolt
