/*
 * Counts network traffic per process and turns it into stored usage rows and throughput samples.
 * Capture events add to the delta map and feed the idle monitor. A flush takes the whole map,
 * derives one sample from it and writes the rows to the database or the pending file, putting them
 * back if that fails. While no capture runs, the object is in polling mode and samples come from
 * the interface counters. Both shutdown paths stop the capture before the last take, so the map is
 * final by then.
 */
#include "service/usage_capture.h"

#include <fmt/format.h>

#include "common/service_log.h"
#include "service/pending_usage.h"
#include "service/usage_db.h"

namespace brolt {

void on_traffic_event(const KernelTraceContext& context, const TrafficEvent& event) {
  const std::string name = process_name_for_pid(context.names, event.pid, event.start_time, event.image_name);
  // The monitor's lock is released before the delta map is touched, which keeps to one lock at a
  // time. An event of zero bytes skips the monitor but still reaches the map.
  if (event.bytes > 0) context.idle.with_lock([&](IdleMonitor& m) { record_idle_bytes(m, event.bytes, name); });
  context.deltas.add(name, event.direction, event.bytes);
}

void on_kernel_network_event(const KernelTraceContext& context, const NetworkEventView& event) {
  if (auto traffic = classify_network_event(event)) on_traffic_event(context, *traffic);
}

std::expected<KernelTrace, std::string> start_kernel_trace(const KernelTraceContext& context,
                                                           const std::vector<CaptureBackend*>& backends) {
  // The callback outlives this call, so it holds its own copy of the context. That copy contains
  // references: the objects behind them must stay alive until the trace is stopped.
  auto started = start_first_capture(
      backends, [context](const TrafficEvent& e) { on_traffic_event(context, e); },
      [](const std::string& line) { append_service_log(line); });
  if (!started) return std::unexpected(started.error());
  return KernelTrace{std::move(started->capture), std::move(started->mechanism), std::move(started->passed_over)};
}

void stop_kernel_trace(KernelTrace& trace) {
  if (trace.capture) trace.capture->stop();
}

UsageCapture::UsageCapture(Clock& clock, ProcessInfo& info, std::optional<std::string> own_exe_name)
    : clock_(clock), names_(info), idle_(new_idle_monitor(clock, std::move(own_exe_name))) {}

// A capture still running must stop before the members go, because its callback refers to them.
// After a shutdown trace_ is already empty.
UsageCapture::~UsageCapture() {
  if (trace_) stop_kernel_trace(*trace_);
}

void UsageCapture::load_baseline(Db& db) {
  auto loaded = idle_.with_lock([&](IdleMonitor& m) { return load_throughput_baseline(m, db); });
  if (loaded)
    append_service_log(
        fmt::format("Idle monitor initialized. Loaded {} 60s samples from usage.db (24h baseline)", *loaded));
  else
    append_service_log(fmt::format("Idle monitor DB load warning: {}", loaded.error()));
}

void UsageCapture::start(const std::vector<CaptureBackend*>& backends) {
  auto started = start_kernel_trace(context(), backends);
  if (!started) {
    append_service_log(fmt::format("ETW trace session unavailable ({}). Running in polling mode.", started.error()));
    return;
  }
  // Setting trace_ is what ends polling mode.
  trace_ = std::move(*started);
  append_service_log(fmt::format("Traffic capture mechanism: {}", trace_->mechanism));
  if (!trace_->passed_over.empty())
    append_service_log(
        fmt::format("Traffic capture fell back to {} because {}", trace_->mechanism, trace_->passed_over));
  append_service_log("ETW Trace session active. Collecting kernel network telemetry.");
}

double UsageCapture::take_sample(const UsageDeltas& drained, double elapsed_secs) {
  uint64_t total = 0;
  for (const auto& [name, counts] : drained)
    total = saturating_add(total, saturating_add(counts.sent, counts.received));
  const bool polling = polling_mode();
  // Shorter spans count as one second, so two flushes close together cannot inflate the rate: 2048
  // bytes in 0.25 s give 2048 / 1024 / 1 = 2, not 8.
  const double seconds = elapsed_secs < 1.0 ? 1.0 : elapsed_secs;
  return idle_.with_lock([&](IdleMonitor& m) {
    // Without a capture nothing is drained: the interface counters measure
    // the line instead, so the baseline is not built from zeros.
    uint64_t bytes = polling ? take_interface_bytes(m) : total;
    double kbps = static_cast<double>(bytes) / 1024.0 / seconds;
    push_throughput_sample(m, kbps);
    return kbps;
  });
}

void UsageCapture::flush(Db& db, double elapsed_secs) {
  UsageDeltas drained = deltas_.take();
  // One timestamp serves both the sample and the rows, so they agree on when this flush happened.
  const int64_t now = clock_.unix_secs();
  const double kbps = take_sample(drained, elapsed_secs);
  // A sample that cannot be stored is only logged; the usage rows are still written.
  if (auto st = persist_throughput_sample(db, kbps, now); !st)
    append_service_log(fmt::format("Failed to persist throughput sample: {}", st.error()));

  if (auto written = flush_usage_deltas(db, drained, now); !written) {
    append_service_log(fmt::format("Flush error: {}", written.error()));
    deltas_.put_back(drained);
  }
}

void UsageCapture::flush_to_pending(double elapsed_secs, const fs::path& pending) {
  UsageDeltas drained = deltas_.take();
  (void)take_sample(drained, elapsed_secs);
  bool any = false;
  // An entry can exist with both counts at zero, so the counts are tested rather than whether the
  // map is empty.
  for (const auto& [name, counts] : drained) any |= counts.sent != 0 || counts.received != 0;
  if (!any) return;
  auto kept = keep_pending_usage(pending, drained, clock_.unix_secs(), /*join_quarter_hour=*/true);
  const std::string error = kept ? std::string() : kept.error();
  if (!kept) deltas_.put_back(drained);
  // Logs only when the reason changes: the same error on ten flushes in a row gives one line. A
  // success stores the empty string, so a later failure is logged again.
  if (error != last_keep_error_ && !error.empty())
    append_service_log(
        fmt::format("Usage cannot be kept in {} for now ({}); it stays in memory.", pending.string(), error));
  last_keep_error_ = error;
}

void UsageCapture::log_idle_status() { append_service_log(idle_status_log_line(idle_.status())); }

void UsageCapture::stop_trace() {
  if (trace_) {
    stop_kernel_trace(*trace_);
    // Clearing trace_ makes a second stop do nothing.
    trace_.reset();
  }
}

Status UsageCapture::shutdown_to_pending(const fs::path& pending) {
  stop_trace();
  UsageDeltas rest = deltas_.take();
  size_t records = 0;
  // Counts only entries with traffic: of three entries with one at 0 sent and 0 received, two are
  // records.
  for (const auto& [name, counts] : rest) records += (counts.sent != 0 || counts.received != 0) ? 1 : 0;
  if (records == 0) return {};
  if (auto kept = keep_pending_usage(pending, rest, clock_.unix_secs()); !kept)
    return fail(fmt::format("{} process usage records could not be kept: {}", records, kept.error()));
  return {};
}

Status UsageCapture::shutdown(Db& db, std::chrono::milliseconds lock_wait, const fs::path& pending) {
  stop_trace();
  UsageDeltas rest = deltas_.take();
  const int64_t now = clock_.unix_secs();
  // Any desktop user may hold the database's write lock: wait for it as long
  // as a stop can afford, not just the usual busy time.
  (void)db.busy_timeout(static_cast<int>(lock_wait.count()));
  // The wait set above applies to this write alone; the usual busy time is put back right after
  // it, whatever the result.
  auto written = flush_usage_deltas(db, rest, now);
  (void)db.busy_timeout(kUsageDbBusyMs);
  if (written) return {};
  size_t records = 0;
  for (const auto& [name, counts] : rest) records += (counts.sent != 0 || counts.received != 0) ? 1 : 0;
  if (records == 0) return {};  // nothing was lost
  if (auto kept = keep_pending_usage(pending, rest, now); !kept)
    return fail(fmt::format("Final flush failed: {}; {} process usage records could not be kept either: {}",
                            written.error(), records, kept.error()));
  // Still an error although the usage was kept, since the database write did fail; the text tells
  // the caller where the records wait.
  return fail(fmt::format("Final flush failed: {}; {} process usage records kept in {} for the next start",
                          written.error(), records, pending.string()));
}

}  // namespace brolt
