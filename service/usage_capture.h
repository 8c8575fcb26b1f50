// The loop's capture state: the delta map, the name cache, the idle monitor
// and the running capture, with the steps the loop runs on them (start, the
// usage flush, the idle status line, the final flush at shutdown).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "platform/network_event_view.h"
#include "platform/process_info.h"
#include "platform/traffic_capture.h"
#include "service/idle_monitor.h"
#include "service/usage_deltas.h"

namespace brolt {

// What the capture thread's callback works on. It takes one lock at a time.
struct KernelTraceContext {
  PidNameCache& names;
  SharedIdleMonitor& idle;
  UsageDeltaMap& deltas;
};

// One traffic event: name the process, feed the idle monitor, count the
// bytes. An event without direction still creates its process's entry.
void on_traffic_event(const KernelTraceContext& context, const TrafficEvent& event);

// An event of the kernel network provider as a trace consumer sees it; one
// without a byte count records nothing.
void on_kernel_network_event(const KernelTraceContext& context, const NetworkEventView& event);

// The running capture as the loop keeps it.
struct KernelTrace {
  std::unique_ptr<TrafficCapture> capture;
  std::string mechanism;
  std::string passed_over;  // the better mechanisms that could not start, and why
};

// Starts the first mechanism that works, bound to `context`; the error names
// each mechanism tried and why it failed.
std::expected<KernelTrace, std::string> start_kernel_trace(const KernelTraceContext& context,
                                                           const std::vector<CaptureBackend*>& backends);
// Returns once no event can reach the context any more.
void stop_kernel_trace(KernelTrace& trace);

class UsageCapture {
 public:
  explicit UsageCapture(Clock& clock, ProcessInfo& info = system_process_info(),
                        std::optional<std::string> own_exe_name = std::nullopt);
  ~UsageCapture();

  // Fills the idle monitor from the database and logs how many samples came.
  void load_baseline(Db& db);
  // Starts the first backend that works; polling mode when none does.
  void start(const std::vector<CaptureBackend*>& backends);
  bool polling_mode() const { return !trace_; }

  bool has_pending_deltas() const { return !deltas_.empty(); }
  // The timed flush: a throughput sample over `elapsed_secs`, then the rows.
  // Rows that could not be written go back into the live map.
  void flush(Db& db, double elapsed_secs);
  // The same without a database (the loop's while usage.db's names cannot be
  // put right): the sample stays in memory, the rows go to the pending-usage
  // file at `pending`; rows it cannot take go back into the live map, and
  // the failure is logged once.
  void flush_to_pending(double elapsed_secs, const fs::path& pending = pending_usage_path());
  void log_idle_status();
  // Stops the capture (no event arrives after this) and writes what is left,
  // waiting up to `lock_wait` for a write lock another program holds. What
  // still cannot be written is kept at `pending` for the next start; the
  // error says what failed and where the usage went.
  Status shutdown(Db& db, std::chrono::milliseconds lock_wait = std::chrono::seconds(5),
                  const fs::path& pending = pending_usage_path());
  // Stops the capture and keeps what is left at `pending`: the stop without
  // a database.
  Status shutdown_to_pending(const fs::path& pending = pending_usage_path());

  UsageDeltaMap& deltas() { return deltas_; }
  PidNameCache& names() { return names_; }
  SharedIdleMonitor& idle() { return idle_; }
  KernelTraceContext context() { return {names_, idle_, deltas_}; }

 private:
  // The throughput sample of a flush over `drained`, kept in the monitor.
  double take_sample(const UsageDeltas& drained, double elapsed_secs);
  void stop_trace();
  std::string last_keep_error_;
  Clock& clock_;
  UsageDeltaMap deltas_;
  PidNameCache names_;
  SharedIdleMonitor idle_;
  std::optional<KernelTrace> trace_;
};

}  // namespace brolt
