/*
 * Runs the service's steps one after another on the caller's thread. After start() has set the
 * timers, run() alternates between_passes() and pass() until the channel ends the wait, and then
 * calls shutdown(). As the steps share that one thread, a slow step delays those after it.
 */
#include "service/service_loop.h"

#include <algorithm>

namespace brolt {

ServiceLoop::ServiceLoop(Clock& clock, LoopSteps& steps, LoopPeriods periods)
    : clock_(clock), steps_(steps), periods_(periods) {}

bool ServiceLoop::start() {
  if (!steps_.start_before_timers()) return false;
  const MonoTime now = clock_.mono();
  // A timer set to now makes its step wait a full period: with the default of 20, the first outage
  // cycle is due 20 seconds from here.
  for (auto& t : timers_) t.last = now;
  // Due on the first pass: counters, the idle gate, the settings check and retention.
  for (TimedStep s : {TimedStep::Counters, TimedStep::IdleGate, TimedStep::Settings, TimedStep::Retention})
    timers_[static_cast<size_t>(s)].last = MonoTime::min();
  steps_.start_after_timers();
  return true;
}

template <class F>
void ServiceLoop::run_if_due(TimedStep step, int64_t period, F&& action) {
  StepTimer& t = timers_[static_cast<size_t>(step)];
  // The minimum value marks a step as due at once. It is tested before due(), because subtracting
  // it from the current time could overflow.
  if (t.last != MonoTime::min() && !t.due(clock_.mono(), period)) return;
  action();
  // The clock is read again after the action, so a step that takes 40 seconds with a period of 20
  // rests 20 seconds before it is due again.
  t.last = clock_.mono();
}

void ServiceLoop::pass() {
  // Retention comes last in the pass, so resetting its timer here makes it run in this same pass.
  if (steps_.clock_was_set()) timers_[static_cast<size_t>(TimedStep::Retention)].last = MonoTime::min();
  steps_.database_names();
  steps_.pending_update();
  run_if_due(TimedStep::Counters, periods_.counters, [&] { steps_.interface_counters(); });
  run_if_due(TimedStep::Outage, periods_.outage, [&] { steps_.outage_cycle(); });
  run_if_due(TimedStep::IdleStatus, periods_.idle_status, [&] { steps_.idle_status_line(); });

  StepTimer& flush = timers_[static_cast<size_t>(TimedStep::Flush)];
  const MonoTime now = clock_.mono();
  // With the default periods, 20 seconds after the last flush there is a new one only if deltas
  // are pending; after 60 there is one either way.
  const bool due =
      (steps_.has_pending_deltas() && flush.due(now, periods_.flush_pending)) || flush.due(now, periods_.flush_idle);
  if (due) {
    double elapsed = std::chrono::duration<double>(clock_.mono() - flush.last).count();
    steps_.usage_flush(elapsed < 1.0 ? 1.0 : elapsed);
    flush.last = clock_.mono();
  }

  run_if_due(TimedStep::Latency, periods_.latency, [&] { steps_.latency_burst(); });
  run_if_due(TimedStep::IdleGate, periods_.idle_gate, [&] { steps_.idle_gate(); });
  run_if_due(TimedStep::Settings, periods_.settings, [&] { steps_.settings_check(); });
  run_if_due(TimedStep::Decision, periods_.decision, [&] { steps_.decision_engine(); });
  run_if_due(TimedStep::Retention, periods_.retention, [&] { steps_.retention(); });
}

bool ServiceLoop::shutdown() { return steps_.shutdown(); }

bool ServiceLoop::between_passes(ShutdownChannel& channel, std::chrono::milliseconds wait) {
  // The channel waits on the real clock, so the gap is measured on it too.
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end && steps_.background_step()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // A step may overrun the gap and make left negative. Raising the upper bound to zero keeps it
    // from falling below the lower one, which std::clamp requires.
    const auto rest = std::clamp(steps_.background_rest(), std::chrono::milliseconds(0),
                                 std::max(left, std::chrono::milliseconds(0)));
    if (channel.wait_for(rest) != ShutdownChannel::Wait::Timeout) return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Even with no time left the channel is asked once more, so a waiting message is seen before the
  // next pass.
  return channel.wait_for(std::max(left, std::chrono::milliseconds(0))) == ShutdownChannel::Wait::Timeout;
}

bool ServiceLoop::run(ShutdownChannel& channel, std::chrono::milliseconds wait) {
  // A failed start skips shutdown() but still closes the receiver.
  if (!start()) {
    channel.close_receiver();
    return false;
  }
  while (between_passes(channel, wait)) pass();
  const bool clean = shutdown();
  channel.close_receiver();
  return clean;
}

}  // namespace brolt
