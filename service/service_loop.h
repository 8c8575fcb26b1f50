// The service loop: a start sequence, then once a second every timed step in
// a fixed order, each with a timer that restarts when the step finishes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/clock.h"
#include "service/shutdown_channel.h"

namespace brolt {

// The actions of the loop, in pass order. Production: ServiceSteps; tests
// record calls or move a FakeClock from inside a step.
class LoopSteps {
 public:
  virtual ~LoopSteps() = default;

  // Start sequence up to the capture; false ends the loop at once.
  virtual bool start_before_timers() = 0;
  // The rest of the start sequence, after the timers are set.
  virtual void start_after_timers() {}

  // First in every pass: the data folder followed when its path names
  // another folder now, then the names of the database and of the folder's
  // other files looked at, and put right when another program changed them.
  virtual void database_names() {}
  virtual void pending_update() {}
  virtual void interface_counters() {}
  virtual void outage_cycle() {}
  virtual void idle_status_line() {}
  virtual bool has_pending_deltas() { return false; }
  // `elapsed_secs`: fractional seconds since the last flush finished.
  virtual void usage_flush(double elapsed_secs) { (void)elapsed_secs; }
  virtual void latency_burst() {}
  virtual void idle_gate() {}
  virtual void settings_check() {}
  virtual void decision_engine() {}
  virtual void retention() {}

  // True when the wall clock was set since the last call: retention is then
  // due at once, so the setting is seen within the boot it happened in.
  virtual bool clock_was_set() { return false; }

  // One bounded piece of the work the loop does between passes (the
  // retention's batches, building the usage sums); false when none is left.
  virtual bool background_step() { return false; }
  // How long to wait after a background step before the next one: another
  // program's write waiting on a lock goes between two batches.
  virtual std::chrono::milliseconds background_rest() { return std::chrono::milliseconds(0); }

  // False when the stop lost or set aside work (the program then exits
  // non-zero).
  virtual bool shutdown() { return true; }
};

enum class TimedStep { Counters, Outage, IdleStatus, Flush, Latency, IdleGate, Settings, Decision, Retention, Count };

struct LoopPeriods {
  int64_t counters = 2;
  int64_t outage = 20;
  int64_t idle_status = 30;
  int64_t flush_pending = 15;
  int64_t flush_idle = 60;
  int64_t latency = 300;
  int64_t idle_gate = 1800;
  int64_t settings = 1;
  int64_t decision = 3600;
  int64_t retention = 3600;
};

// Due when the whole seconds since the step last finished reach its period.
struct StepTimer {
  MonoTime last{};
  bool due(MonoTime now, int64_t period_secs) const { return whole_seconds_between(last, now) >= period_secs; }
};

class ServiceLoop {
 public:
  ServiceLoop(Clock& clock, LoopSteps& steps, LoopPeriods periods = {});

  // Runs the start sequence and sets the timers; false when the loop must end.
  bool start();
  // One pass over every step, each run when due.
  void pass();
  bool shutdown();

  // start(); a pass after every second without a message; shutdown().
  // The second between passes goes to background steps while there are any,
  // with the channel checked after each. False when the loop could not start
  // or did not stop cleanly.
  bool run(ShutdownChannel& channel, std::chrono::milliseconds wait = std::chrono::seconds(1));

  // Background steps until `wait` has passed on the real clock or none is
  // left; false when a message (or the channel's end) came meanwhile.
  bool between_passes(ShutdownChannel& channel, std::chrono::milliseconds wait);

 private:
  template <class F>
  void run_if_due(TimedStep step, int64_t period, F&& action);

  Clock& clock_;
  LoopSteps& steps_;
  LoopPeriods periods_;
  std::array<StepTimer, static_cast<size_t>(TimedStep::Count)> timers_{};
};

}  // namespace brolt
