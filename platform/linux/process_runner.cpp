/*
 * Runs a program with an argument list and gathers its output and exit code. run() opens three
 * pipes, spawn_child() starts the program on them, exchange_with_child() moves the data until both
 * outputs close or time runs out, and waitpid then collects the status. The pipe ends pass between
 * these steps in one ChildPipes. find_program() stands apart and only tells where a program would
 * be found.
 */
#include "platform/process_runner.h"
#include "common/paths.h"
#include "common/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace brolt {
namespace {

// The program's environment with the request's variables set over it.
std::vector<std::string> child_environment(const ProcessRequest& req) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // The '=' must follow the name directly, so a request for PATH does not drop PATHEXT.
    bool replaced = false;
    for (const auto& [k, v] : req.env)
      if (kv.size() > k.size() && kv.starts_with(k) && kv[k.size()] == '=') replaced = true;
    if (!replaced) env_store.push_back(kv);
  }
  for (const auto& [k, v] : req.env) env_store.push_back(std::string(k).append("=").append(v));
  return env_store;
}

// A null-terminated array over `strings`, which must outlive it.
std::vector<char*> c_string_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The parent's ends of the child's standard streams; -1 once closed.
struct ChildPipes {
  // In each pair 0 is the read end and 1 the write end, so the child gets in[0], out[1] and
  // err[1].
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
};

// Starts the program in its own process group with default signal handling,
// its standard streams on `p`; closes the child's ends here either way.
Result<pid_t> spawn_child(const ProcessRequest& req, ChildPipes& p) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, so the child keeps 0, 1 and 2 and none of the
  // original pipe ends.
  posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A child inherits blocked and ignored signals; both are undone here, or the program might not
  // react to SIGTERM or SIGPIPE.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // 0 makes the child the leader of a new group numbered by its pid, which is what kill(-pid)
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env_store = child_environment(req);
  std::vector<char*> envp = c_string_array(env_store);
  std::vector<std::string> argv_store{req.program};
  argv_store.insert(argv_store.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv = c_string_array(argv_store);

  pid_t pid = -1;
  // Returns the error number itself instead of setting errno. `argv` and `envp` point into the two
  // stores, which must live until here.
  int rc = ::posix_spawnp(&pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data());
  // The child's ends are closed below after a successful start too: while the parent held out[1]
  // or err[1], its reads would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  if (rc != 0) {
    ::close(p.in[1]);
    ::close(p.out[0]);
    ::close(p.err[0]);
    return fail(fmt::format("{} (os error {})", std::strerror(rc), rc));
  }
  return pid;
}

// Feeds the child its input and reads both outputs until they close, or
// kills its process group at the deadline.
void exchange_with_child(pid_t pid, const ProcessRequest& req, ChildPipes& p, ProcessOutput& out) {
  std::string input = req.stdin_data.value_or("");
  size_t written = 0;
  if (input.empty()) {
    ::close(p.in[1]);
    p.in[1] = -1;
  } else {
    ::fcntl(p.in[1], F_SETFL, O_NONBLOCK);
  }

  auto deadline = std::chrono::steady_clock::now() + req.timeout;
  int open_fds = 2;
  char buf[65536];
  // One poll loop serves all three streams. Writing all input first could deadlock: the child
  // would block on a full output pipe while the parent blocks on its input.
  while (open_fds > 0) {
    pollfd fds[3] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}, {p.in[1], POLLOUT, 0}};
    int wait_ms = -1;
    // A timeout of zero or less means no limit: poll then waits with -1.
    if (req.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        out.timed_out = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int n = ::poll(fds, p.in[1] >= 0 ? 3 : 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; i++) {
      // A hang-up also needs a read, as the read of 0 bytes is what marks the stream closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out.out : out.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? p.out[0] : p.err[0]) = -1;
        open_fds--;
      }
    }
    if (p.in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(p.in[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stopped reading is no failure: the rest of the input is dropped.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        ::close(p.in[1]);
        p.in[1] = -1;
      }
    }
  }
  if (p.in[1] >= 0) ::close(p.in[1]);
  if (p.out[0] >= 0) ::close(p.out[0]);
  if (p.err[0] >= 0) ::close(p.err[0]);
}

class LinuxProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const ProcessRequest& req) override {
    ChildPipes p;
    if (::pipe2(p.in, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    if (::pipe2(p.out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    if (::pipe2(p.err, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    auto pid = spawn_child(req, p);
    if (!pid) return fail(pid.error());

    ProcessOutput out;
    exchange_with_child(*pid, req, p, out);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {}
    // -1 stands for a timeout or death by a signal. The run still returns success, so callers must
    // look at exit_code.
    out.exit_code = (!out.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return out;
  }
};

}  // namespace

ProcessRunner& system_process_runner() {
  static LinuxProcessRunner runner;
  return runner;
}

std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // With a slash in the name PATH is not searched, as in a shell.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  std::string path = env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // <= takes in the empty entry after a trailing colon; an empty entry means the current
  // directory. For program x, "a::b" tries a/x, ./x and b/x.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace brolt
