#include "service/service_host.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/service_log.h"
#include "service/service_steps.h"

namespace brolt {
namespace {

// Turns SIGTERM and SIGINT into controls for as long as the loop runs. The
// signals are blocked in every thread and taken here with sigtimedwait.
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
        if (sig == SIGTERM) service_control_answer(kControlStop, channel);
        if (sig == SIGINT) service_control_answer(kControlShutdown, channel);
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
