// The five-minute latency burst: up to 20 small requests to the speed-test
// service, one ping_samples row, one summary line, and at most every 30
// minutes (with consent, without a VPN) one latency telemetry sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/speed_transfer.h"
#include "common/sqlite.h"
#include "service/submission.h"

namespace brolt {

// The instant of the last latency telemetry send, process-wide and in memory
// only: every start of the program begins with it empty.
class LatencyTelemetryThrottle {
 public:
  // True when a send is due at `now` (none yet, or more than 1799 whole
  // seconds since the last); a due send restarts the throttle at once.
  bool take_due(MonoTime now);

 private:
  std::mutex mu_;
  std::optional<MonoTime> last_;
};

LatencyTelemetryThrottle& process_latency_throttle();

struct LatencyBurstOptions {
  std::string speed_test_url = speed_test_base_url();
  milliseconds sample_timeout{4000};
  int max_samples = 20;
  Clock* clock = &real_clock();
  LatencyTelemetryThrottle* throttle = &process_latency_throttle();
  LogSink log;  // the service log when empty
  // The outside world. Left empty, each fails safe: no lookup (not a VPN),
  // no consent, nothing sent.
  std::function<std::optional<GeoConnectionInfo>()> geo_lookup;
  std::function<SubmissionContext()> submission_context;
  std::function<std::string()> connection_medium;
  // Posts the body to the backend's latency telemetry procedure; the outcome
  // is dropped.
  std::function<void(const std::string& body)> send_telemetry;
};

struct BurstFigures {
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
};
// Ping is the rounded mean of all samples, jitter the rounded mean step.
BurstFigures latency_burst_figures(const std::vector<double>& samples);

// The telemetry body: compact JSON, keys in byte order.
std::string latency_telemetry_body(const BurstFigures& f, const std::string& medium, const SubmissionContext& ctx);

void run_latency_burst(Db& conn, const LatencyBurstOptions& opts = {});

// The options the service runs bursts with: the service log, the speed-test
// host, the geolocation lookup, the consent of config.json and the hosted
// backend of the settings.
LatencyBurstOptions service_latency_burst_options(Clock& clock, std::function<std::string()> connection_medium);

}  // namespace brolt
