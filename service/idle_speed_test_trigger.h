// Whether now is a good moment for an automated speed test: the line is idle,
// the cycle has quota to spare and the last test is at least four hours old.
// Every evaluation writes a full account of the three gates to the log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "service/idle_monitor.h"

namespace brolt {

inline constexpr int64_t kSpeedTestSpacingSecs = 14'400;

// Newest recorded_at of speed_test_results (rows of every source); none when
// there is none or the query fails.
std::optional<int64_t> last_speed_test_time(Db& conn);

struct QuotaHeadroom {
  double projected_pct = 0;
  bool within_headroom = false;
};

// What the gates look at, gathered before they are judged.
struct IdleGateInputs {
  IdleStatus idle;
  size_t samples_held = 0;              // throughput samples in the monitor
  std::optional<double> held_p25_kbps;  // P25 of those samples (cold start threshold)
  Result<QuotaHeadroom> quota = QuotaHeadroom{};
  std::optional<int64_t> last_test_unix;
  int64_t now_unix = 0;
};

struct IdleGateVerdict {
  bool run_test = false;
  // Every line, in order, up to and including the final decision line.
  std::vector<std::string> lines;
};

IdleGateVerdict judge_idle_gates(const IdleGateInputs& in);

// The idle-monitor figures the gates need, taken under its lock and released
// before anything slow happens.
void take_idle_snapshot(SharedIdleMonitor& monitor, IdleGateInputs& in);

struct IdleTriggerEnv {
  Clock& clock;
  std::function<void(std::string_view)> log;
  // The billing cycle's projection against the quota, or the database error.
  std::function<Result<QuotaHeadroom>()> quota;
  // Runs the automated speed test.
  std::function<void()> run_test;
};

// Judges the gates, logs them, and runs the test when all pass (true then).
// The monitor's lock is held only while its figures are copied: the speed
// test itself runs without it, so capture never waits for the test.
bool evaluate_idle_speed_test_trigger(SharedIdleMonitor& monitor, std::optional<int64_t> last_test_unix,
                                      const IdleTriggerEnv& env);

}  // namespace brolt
