// The desktop program's own scheduling class: normal, or idle while gaming
// mode is on and no window is on screen.
#pragma once

#include <memory>

namespace brolt {

enum class PriorityClass { Normal, Idle };

class ProcessPriority {
 public:
  virtual ~ProcessPriority() = default;
  // Applies to every thread of the process; a refusal leaves the earlier class.
  virtual void set(PriorityClass cls) = 0;
};

// Linux: SCHED_IDLE for idle, SCHED_OTHER for normal, on each thread.
std::unique_ptr<ProcessPriority> make_process_priority();

}  // namespace brolt
