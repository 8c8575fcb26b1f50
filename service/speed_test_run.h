// The service's automated speed test: latency, download and upload against
// the public speed-test service, a throttle verdict, one stored row and the
// hand-off to the submission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/speed_figures.h"
#include "common/speed_transfer.h"
#include "common/sqlite.h"
#include "service/submission.h"

namespace brolt {

using LineSink = LogSink;

inline constexpr const char* kServiceSpeedTestUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) BroltService/1.0";

// Phase lengths and time limits of one run. Defaults are the production
// values; tests shorten them.
struct SpeedTestTuning {
  int latency_samples = 20;
  milliseconds latency_timeout{5000};
  int download_workers = 6;
  std::chrono::nanoseconds download_phase{std::chrono::seconds(10)};
  uint64_t download_request_bytes = 25'000'000;
  milliseconds download_timeout{10'000};
  milliseconds download_pause{150};
  int upload_workers = 4;
  std::chrono::nanoseconds upload_phase{std::chrono::seconds(8)};
  milliseconds upload_timeout{15'000};
  milliseconds upload_pause{50};
  std::chrono::nanoseconds warmup{std::chrono::seconds(3)};
  std::chrono::nanoseconds tick{std::chrono::milliseconds(300)};
};

struct SpeedTestOptions {
  std::string base_url = speed_test_base_url();
  SpeedTestTuning tuning;
  Clock* clock = &real_clock();
  // Upload workers' standard-error lines; standard error when empty.
  LineSink upload_diagnostics;
  // The submission step; when empty, nothing is submitted (see
  // service_speed_test_options for the service's own).
  std::function<void(const LineSink&, const SpeedTestFigures&)> submit;
};

// The service's upload figure: post-warm-up bytes over the measured time
// since the mark, else everything over the whole phase.
double upload_figure(uint64_t total_bytes, uint64_t post_warmup_bytes, std::optional<double> secs_since_mark,
                     double secs_since_start);

struct ThrottleInputs {
  double download_mbps = 0;
  uint64_t rate_limited_responses = 0;
  uint64_t download_errors = 0;
  uint64_t ok_responses = 0;
  uint64_t upload_successes = 0;
  uint64_t upload_errors = 0;
  std::optional<double> best_earlier_download;
};
std::string classify_throttle(const ThrottleInputs& in);

// Everything a run measured, with the counts behind it.
struct SpeedTestMeasurement {
  LatencyFigures latency;
  size_t latency_samples = 0;
  double download_mbps = 0;
  uint64_t download_bytes = 0;
  uint64_t ok_responses = 0;
  uint64_t rate_limited_responses = 0;
  uint64_t download_errors = 0;
  double upload_mbps = 0;
  double upload_mbps_whole_chunks = 0;  // straddling uploads counted whole
  uint64_t upload_bytes = 0;
  uint64_t upload_successes = 0;
  uint64_t upload_errors = 0;
};

// Phases 1 to 3, with their log lines. Fails only when the latency client
// cannot be built (the error is logged).
std::optional<SpeedTestMeasurement> measure_speed_test(const LineSink& sink, const SpeedTestOptions& opts);

// One whole run: banner, measurement, verdict, stored row, submission.
void run_automated_speed_test(Db& conn, const LineSink& sink, const SpeedTestOptions& opts = {});

// The options the service runs the test with: the speed-test host of the
// settings and the backend submission.
SpeedTestOptions service_speed_test_options(Clock& clock, std::function<std::string()> connection_medium);

}  // namespace brolt
