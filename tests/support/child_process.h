// A real child process for tests: started with extra environment, its
// standard output and error captured to files, signalled and waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"

namespace brolt::test {

class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
               const fs::path& output_dir);
  ~ChildProcess();  // kills the child when still running

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status once the child ends within `timeout`; nullopt on time-out.
  // A child ended by a signal reports 128 + the signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_path_, err_path_;
};

// Extra environment that starts a real program with its wall clock at
// `unix_start` and running on from there, through Debian's libfaketime
// (package faketime); the monotonic clock stays real.
std::vector<std::pair<std::string, std::string>> wall_clock_at(int64_t unix_start);

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace brolt::test

#include <thread>

template <class Pred>
bool brolt::test::eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}
