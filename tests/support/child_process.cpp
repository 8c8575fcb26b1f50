/*
 * Starts a program with posix_spawnp, its input from /dev/null and its output going to two files,
 * and follows it by pid. The constructor builds the environment and launches; wait() polls and
 * stores the status, and that stored status is what stops signal() and the destructor from
 * touching the pid again. out() and err() read the files as they stand, so call them after wait()
 * has returned a status to get everything. wall_clock_at() only builds environment pairs to pass
 * to the constructor.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "tests/support/test_env.h"

extern char** environ;

namespace brolt::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                           const fs::path& output_dir) {
  // Pid and counter together keep the names apart between test programs and between children of
  // one program sharing a folder.
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = output_dir / ("child-" + tag + ".out");
  err_path_ = output_dir / ("child-" + tag + ".err");

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : env)
      if (kv.rfind(k + "=", 0) == 0) replaced = true;
    if (!replaced) env_store.push_back(kv);
  }
  // An empty value unsets: {"HOME", ""} drops the inherited HOME above and adds nothing here.
  for (const auto& [k, v] : env)
    if (!v.empty() || k.empty()) env_store.push_back(k + "=" + v);
  // These pointers borrow from env_store and argv, so neither may change before the spawn.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits the caller's signal mask; without the empty one, a signal blocked here would
  // stay pending there.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void ChildProcess::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // SIGKILL (9) gives 137, the same as a plain exit with 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    ::usleep(10'000);
  }
}

std::string ChildProcess::out() const { return read_text(out_path_); }
std::string ChildProcess::err() const { return read_text(err_path_); }

std::vector<std::pair<std::string, std::string>> wall_clock_at(int64_t unix_start) {
  fs::path library;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/lib", ec))
    if (fs::exists(e.path() / "faketime/libfaketime.so.1")) library = e.path() / "faketime/libfaketime.so.1";
  if (library.empty()) throw std::runtime_error("libfaketime is missing: scripts/bootstrap installs faketime");
  // Start 1000 with the clock at 4000 gives "-3000s"; a later start needs the explicit "+".
  const int64_t offset = unix_start - static_cast<int64_t>(::time(nullptr));
  // The sanitizers' runtime must otherwise come first among the libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", library.string()},
          {"FAKETIME", (offset < 0 ? "" : "+") + std::to_string(offset) + "s"},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

}  // namespace brolt::test
