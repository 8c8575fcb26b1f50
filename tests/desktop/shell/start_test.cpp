// The real desktop program started the wrong way: its usage for --help, and
// one line with a failure status, never an abort, without a display.
#include <gtest/gtest.h>

#include "desktop/core/shell_support/start_checks.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Runs the built program as a child process for each case and compares its exit status, output and
// error text exactly, so even one extra warning line on the error stream fails a case.
TEST(DesktopStart, AnswersUsageAndMissingDisplayWithoutOpeningAWindow) {
  const std::string no_session =
      "brolt: no graphical session to show its windows in (DISPLAY and WAYLAND_DISPLAY are unset); start it from a "
      "desktop session\n";
  const std::string unreachable =
      "brolt: the graphical session could not be reached (DISPLAY=:4242, WAYLAND_DISPLAY unset); start it from a "
      "desktop session\n";
  const std::string qpa_unreachable =
      "brolt: the graphical session could not be reached (DISPLAY unset, WAYLAND_DISPLAY unset); start it from a "
      "desktop session\n";
  struct Case {
    std::vector<std::string> args;
    std::string display, qpa;
    int status;
    std::string out, err;
  };
  // Help wins over a display problem: the second case names a display that cannot be reached and
  // still exits with 0. With no display set, naming the xcb platform changes the message from no
  // session to one that could not be reached. An empty DISPLAY is reported as unset.
  const std::vector<Case> cases = {
      {{"--help"}, "", "", 0, desktop_usage(), ""},
      {{"brolt://open", "-h"}, ":4242", "", 0, desktop_usage(), ""},
      {{}, "", "", kNoDisplayStatus, "", no_session},
      {{"--minimized"}, ":4242", "", kNoDisplayStatus, "", unreachable},
      {{}, "", "xcb", kNoDisplayStatus, "", qpa_unreachable},
  };
  for (const auto& c : cases) {
    // A new directory per case serves as home and runtime directory, which keeps the developer's
    // own settings and session sockets out of the run.
    test::TempDir dir;
    std::vector<std::string> argv{BROLT_DESKTOP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess child(argv,
                             {{"DISPLAY", c.display},
                              {"WAYLAND_DISPLAY", ""},
                              {"QT_QPA_PLATFORM", c.qpa},
                              {"XDG_RUNTIME_DIR", dir.path().string()},
                              {"HOME", dir.path().string()}},
                             dir.path());
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(child.wait(60s), c.status) << label << ": " << child.err();
    EXPECT_EQ(child.out(), c.out) << label;
    EXPECT_EQ(child.err(), c.err) << label;
  }
}

}  // namespace
}  // namespace brolt
