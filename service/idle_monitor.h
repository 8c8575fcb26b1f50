// Tells an idle connection from a busy one: the traffic of the last minute
// against half the 25th percentile of the last 1440 throughput samples (one
// per usage flush, kept in usage.db so a restart keeps the baseline).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"

namespace brolt {

inline constexpr size_t kIdleSampleCapacity = 1440;

struct IdleWindowEntry {
  MonoTime at;
  uint64_t bytes = 0;
};

// Every function below is called with the monitor's lock held (see
// SharedIdleMonitor).
struct IdleMonitor {
  Clock* clock = nullptr;
  std::deque<double> samples;           // KB/s, oldest first, at most 1440
  std::vector<IdleWindowEntry> window;  // oldest first
  std::string own_exe_name;
  MonoTime started_at{};
  // Interface bytes fed since the last usage flush (polling mode), so that
  // flush's sample measures the line rather than an empty capture.
  uint64_t interface_bytes_since_flush = 0;
};

enum class IdleState { ColdStart, Busy, Idle };

struct IdleStatus {
  double current_kbps = 0;
  IdleState state = IdleState::ColdStart;
  size_t samples = 0;         // cold start only
  size_t required = 0;        // cold start only
  double p25_kbps = 0;        // busy and idle only
  double threshold_kbps = 0;  // busy and idle only
};

// `own_exe_name` defaults to the running program's file name.
IdleMonitor new_idle_monitor(Clock& clock, std::optional<std::string> own_exe_name = std::nullopt);

// Replaces the samples with the newest 1440 stored, oldest first. Returns how
// many are held.
Result<size_t> load_throughput_baseline(IdleMonitor& monitor, Db& db);

// Traffic of one event. The service's own traffic and its speed-test
// probes are left out; events within 250 ms of the last entry merge into it.
void record_idle_bytes(IdleMonitor& monitor, uint64_t bytes, std::string_view process_name);

// Polling mode: interface byte deltas, recorded as "Network" and also kept
// for the next flush's throughput sample.
void record_interface_bytes(IdleMonitor& monitor, uint64_t bytes);
uint64_t take_interface_bytes(IdleMonitor& monitor);

void push_throughput_sample(IdleMonitor& monitor, double kbps);
// Stores the sample and deletes samples older than 48 hours.
Status persist_throughput_sample(Db& db, double kbps, int64_t now_unix);

std::optional<double> throughput_p25(const IdleMonitor& monitor);

// The verdict now; also drops window entries older than one minute.
IdleStatus idle_status(IdleMonitor& monitor);

// The status line the loop logs every 30 seconds.
std::string idle_status_log_line(const IdleStatus& status);

// The monitor as the loop and the capture thread share it. Hold the lock
// only around the calls above: never across network I/O or a speed test
// (take idle_status under the lock, release, then act on it).
class SharedIdleMonitor {
 public:
  explicit SharedIdleMonitor(IdleMonitor monitor) : monitor_(std::move(monitor)) {}

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(monitor_);
  }
  IdleStatus status() {
    return with_lock([](IdleMonitor& m) { return idle_status(m); });
  }

 private:
  std::mutex mu_;
  IdleMonitor monitor_;
};

}  // namespace brolt
