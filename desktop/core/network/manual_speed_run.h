// The speed test the user starts from the pages: latency and jitter, about
// 10 s of download over six connections and 8 s of upload over four, against
// the public speed-test service; a throttle verdict against earlier results,
// one "manual-app" row, the VPN and Wi-Fi checks, and the hand-over to the
// backend. The upload figure is over fixed windows (5 s after the warm-up,
// else the whole 8 s), counting only the bytes that moved inside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/received_records.h"
#include "common/result.h"
#include "common/speed_figures.h"
#include "common/speed_transfer.h"
#include "desktop/core/network/speed_test_submission.h"
#include "platform/net_info.h"

namespace brolt {

inline constexpr const char* kDesktopSpeedTestUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) BroltDesktop/1.0";
inline constexpr const char* kVpnResultWarning = "VPN detected — this result won't be counted in public stats";

// Phase lengths, sizes and pauses. The defaults are the test's own; tests
// shorten the phases.
struct ManualSpeedTestTuning {
  int latency_samples = 20;
  std::chrono::milliseconds latency_timeout{5000};
  int download_workers = 6;
  // The monitor reads the byte counter every tick until this much time has
  // passed: while the whole seconds elapsed are at most 9, by default.
  std::chrono::nanoseconds download_phase{std::chrono::seconds(10)};
  std::chrono::nanoseconds tick{std::chrono::milliseconds(300)};
  std::chrono::nanoseconds warmup{std::chrono::seconds(3)};
  uint64_t download_request_bytes = 25'000'000;
  uint64_t grown_request_bytes = 50'000'000;
  std::chrono::milliseconds grow_below{1200};
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds download_failure_pause{250};
  std::chrono::milliseconds rate_limit_pause{400};
  int upload_workers = 4;
  std::chrono::nanoseconds upload_phase{std::chrono::seconds(8)};
  std::chrono::milliseconds upload_failure_pause{50};
};

struct ManualSpeedTestEnv {
  std::string base_url = speed_test_base_url();
  std::string fallback_sink_url = speed_test_fallback_sink_url();
  ManualSpeedTestTuning tuning;
  Clock* clock = &real_clock();
  std::function<void(std::string_view)> upload_diagnostics;  // standard error when empty
  SpeedSubmissionEnv submission;                             // also names the interfaces asked for the link
};

// Upload Mbit/s over the nominal windows: the bytes moved between the warm-up
// line and the phase's end over that time (5 s), else all bytes over the
// whole phase (8 s), else 0.
double manual_upload_figure(uint64_t late_bytes, uint64_t all_bytes, double late_window_secs = 5.0,
                            double whole_window_secs = 8.0);

struct ManualThrottleInputs {
  double download_mbps = 0;
  uint64_t rate_limited_responses = 0;
  bool any_interval_speed = false;  // a positive reading after the warm-up
  uint64_t download_errors = 0;
  bool upload_failed = false;  // no upload succeeded
  std::optional<double> best_earlier_download;
};
// The first rule that holds: rate_limited, test_failed, upload_failed, then
// quota_exhausted or possible_throttle for 0.1-0.35 Mbit/s, else none.
std::string classify_manual_throttle(const ManualThrottleInputs& in);

// Half away from zero, to two decimals.
double round_to_hundredths(double v);

struct ManualSpeedMeasurement {
  LatencyFigures latency;
  size_t latency_samples = 0;
  double download_mbps = 0;
  uint64_t download_bytes = 0;
  uint64_t rate_limited_responses = 0;
  uint64_t download_errors = 0;
  size_t positive_intervals = 0;
  double upload_mbps = 0;
  uint64_t upload_bytes = 0;
  uint64_t upload_late_bytes = 0;  // the share of each upload inside the window after the warm-up
  uint64_t upload_successes = 0;
  uint64_t upload_failures = 0;
  // Where the time went, for judging the estimator: the download figure's time
  // base runs from the warm-up mark to the end of the join, which includes
  // waiting for requests to notice the stop; the upload figure uses fixed
  // windows, while uploads in flight at the stop complete afterwards.
  uint64_t download_bytes_after_mark = 0;
  double download_secs_after_mark = 0;
  double download_join_secs = 0;
  double upload_secs = 0;                // phase start to the end of the join
  uint64_t upload_late_share_bytes = 0;  // uploads across the warm-up line counted for their later share
  uint64_t upload_whole_late_bytes = 0;  // whole uploads that ended after the warm-up line
  MonoTime upload_phase_start{};
};

// The three phases. Fails with "Client builder error: " when the latency
// client cannot be built.
Result<ManualSpeedMeasurement> measure_manual_speed_test(const ManualSpeedTestEnv& env);

// The whole run; its only errors are "Failed to open DB: ", "Client
// builder error: " and, when the file's names kept its row out (a log
// removed under the database and not put right in time), "Failed to save
// the result: ". Everything else after the measurement ends in a result,
// whose `stored` says whether its row is in the history. A data folder the service
// has not set up yet gets the shared tables first.
Result<BenchmarkResult> run_manual_speed_test(const ManualSpeedTestEnv& env = {});

}  // namespace brolt
