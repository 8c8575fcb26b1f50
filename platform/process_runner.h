// Running other programs: always an argument list, never a shell string.
// Windows tool command lines are built as exact text elsewhere and run through
// this interface; tests answer them with recorded outputs (FakeProcessRunner).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace brolt {

struct ProcessRequest {
  std::string program;            // a path, or a name looked up in PATH
  std::vector<std::string> args;  // without argv[0]
  std::optional<std::string> stdin_data;
  std::chrono::milliseconds timeout{0};                  // 0: wait as long as it takes
  std::vector<std::pair<std::string, std::string>> env;  // added to the inherited environment
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when killed by a signal or the time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // An error when the program could not be started at all.
  virtual Result<ProcessOutput> run(const ProcessRequest& request) = 0;
};

ProcessRunner& system_process_runner();

// Where `program` (a path, or a name looked up in PATH) would be started
// from: an executable file; none when there is none.
std::optional<std::string> find_program(const std::string& program);

}  // namespace brolt
