#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/priority.h"

namespace brolt {

namespace {

class LinuxProcessPriority final : public ProcessPriority {
 public:
  void set(PriorityClass cls) override {
    // The policy is per thread: walk every thread of the process. Going back
    // from SCHED_IDLE needs RLIMIT_NICE room when not privileged; a refusal is
    // ignored, as the caller expects.
    sched_param param{};
    const int policy = cls == PriorityClass::Idle ? SCHED_IDLE : SCHED_OTHER;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
      if (tid > 0) sched_setscheduler(tid, policy, &param);
    }
    if (ec) sched_setscheduler(0, policy, &param);
  }
};

}  // namespace

std::unique_ptr<ProcessPriority> make_process_priority() { return std::make_unique<LinuxProcessPriority>(); }

}  // namespace brolt
