// brolt-netops-helper: applies the network changes the desktop asks for, with
// the rights pkexec gave it. It accepts only the typed operations of
// network_ops.h as arguments, checks every one before touching anything, and
// never runs a shell.
//
//   brolt-netops-helper [--keep-going] OP...
//
// Every operation tried gets one line on standard output saying whether it
// took effect ("op 2 done", "op 3 failed <why>", see op_outcome_line), so
// the caller records only what really changed. Failures are also written to
// standard error for people.
//
// Exit codes: 0 done (with --keep-going, some operations may have failed:
// the lines say which), 1 an operation failed (with --keep-going: all of
// them), 2 the arguments were refused.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/core/network/network_ops.h"

using namespace brolt;

int main(int argc, char** argv) {
  // Tools are found on a fixed path, whatever the caller's environment says.
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);

  std::vector<std::string> args(argv + 1, argv + argc);
  bool keep_going = false;
  if (!args.empty() && args.front() == "--keep-going") {
    keep_going = true;
    args.erase(args.begin());
  }
  auto ops = parse_helper_arguments(args);
  if (!ops) {
    std::fprintf(stderr, "refused: %s\n", ops.error().c_str());
    return 2;
  }
  OpExecution exec{system_process_runner(), LinuxNetPaths{},
                   [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }, keep_going,
                   [](std::size_t index, const OpOutcome& outcome) {
                     std::printf("%s\n", op_outcome_line(index, outcome).c_str());
                     std::fflush(stdout);
                   }};
  if (auto st = execute_linux_ops(*ops, exec); !st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  return 0;
}
