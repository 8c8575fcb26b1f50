#include "service/service_host.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/service_log.h"
#include "common/sqlite.h"
#include "service/service_steps.h"

namespace brolt {
namespace {

// Only one step of SQLite's outlasts an interrupt: a file's own expression
// (a member's generated column or index) evaluated for one row, which a
// member can make as costly as they like. What is not written by now is
// lost, as at a kill; SQLite's log leaves the file whole.
[[noreturn]] void end_overdue_stop() {
  append_service_log(fmt::format(
      "A statement on usage.db ran on {} s past the stop: Brolt Windows Service ends now, without its last writes.",
      kOverdueCallBound.count()));
  std::fflush(nullptr);
  ::_exit(1);
}

// Turns SIGTERM and SIGINT into controls for as long as the loop runs. The
// signals are blocked in every thread and taken here with sigtimedwait. A
// stop also ends at once whatever statement the loop is in (the loop's own
// last writes then run for kFinalWritesTime), and one that runs on
// kOverdueCallBound past that ends with the process.
class SignalControls {
 public:
  explicit SignalControls(ShutdownChannel& channel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this, set, &channel] {
      timespec tick{0, 200'000'000};
      while (!stop_.load()) {
        int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) stop_db_statements();
        if (sig == SIGTERM) service_control_answer(kControlStop, channel);
        if (sig == SIGINT) service_control_answer(kControlShutdown, channel);
        if (db_statements_stopped() && db_overdue_call() >= kOverdueCallBound) end_overdue_stop();
      }
    });
  }
  ~SignalControls() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

uint32_t service_control_answer(uint32_t control, ShutdownChannel& channel) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      (void)channel.send();  // the loop may already have ended
      return kNoError;
    case kControlInterrogate: return kNoError;
    default: return kErrorCallNotImplemented;
  }
}

int run_service_dispatcher() {
  if (!env_text("NOTIFY_SOCKET") && !env_text("INVOCATION_ID")) {
    std::fputs(
        "Failed to start service dispatcher: The service process could not connect to the service controller: "
        "not started by the service manager (systemctl start BroltNetworkService starts it; man brolt-service "
        "lists the verbs)\n",
        stderr);
    return 1;
  }
  ShutdownChannel channel;
  SignalControls controls(channel);
  int rc = sd_notify(0, "READY=1");
  if (rc < 0) {
    append_service_log(fmt::format("Service error: {}", std::strerror(-rc)));
    return 0;
  }
  const bool ran = service_loop(channel);
  (void)sd_notify(0, "STOPPING=1");
  return ran ? 0 : 1;
}

int run_console_loop() {
  ShutdownChannel channel;
  SignalControls controls(channel);
  return service_loop(channel) ? 0 : 1;
}

}  // namespace brolt
