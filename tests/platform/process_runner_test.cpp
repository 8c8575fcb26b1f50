/*
 * Runs real programs through the system process runner and checks the captured output, exit code,
 * time limit and added environment.
 */
#include <gtest/gtest.h>

#include "platform/process_runner.h"

namespace brolt {
namespace {

TEST(ProcessRunner, RunsArgumentListWithInputAndExitCode) {
  // sh -c takes the argument after the script as $0, so the "rm" text is never run; cat copies the
  // given input to the output.
  auto r = system_process_runner().run(
      {"/bin/sh", {"-c", "cat; echo err >&2; exit 3", "ignored; rm -rf /"}, "in'put", {}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "in'put");
  EXPECT_EQ(r->err, "err\n");
}

TEST(ProcessRunner, ArgumentsAreNeverShellText) {
  auto r = system_process_runner().run({"printf", {"%s|", "a b", "$(id)", "'q'"}, std::nullopt, {}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|'q'|");
}

TEST(ProcessRunner, TimeOutKillsAndMissingProgramFails) {
  // A timeout still yields a result, marked timed_out with exit code -1, whereas a program that
  // cannot be started yields none.
  auto r = system_process_runner().run({"sleep", {"30"}, std::nullopt, std::chrono::milliseconds(200), {}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_FALSE(system_process_runner().run({"/nonexistent/tool", {}, std::nullopt, {}, {}}));
}

TEST(ProcessRunner, EnvironmentAdditions) {
  auto r =
      system_process_runner().run({"/bin/sh", {"-c", "printf %s \"$BROLT_X\""}, std::nullopt, {}, {{"BROLT_X", "42"}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "42");
}

}  // namespace
}  // namespace brolt
