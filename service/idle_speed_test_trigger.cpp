/*
 * Decides whether an automated speed test may run now, and starts it if so. The inputs are
 * gathered into one struct, a judging function turns them into a verdict and its log lines without
 * reading a clock, database or monitor, and the evaluation logs those lines before it runs the
 * test. All three gates are worked out even when the first one fails, so the log accounts for each
 * of them.
 */
#include "service/idle_speed_test_trigger.h"

#include <fmt/format.h>

namespace brolt {

std::optional<int64_t> last_speed_test_time(Db& conn) {
  auto stmt = conn.prepare("SELECT recorded_at FROM speed_test_results ORDER BY recorded_at DESC LIMIT 1;");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->col_opt_int64(0);
}

// One hold of the lock covers all three reads, so the status, the count and the percentile
// describe the same samples. The percentile is taken separately because a cold-start status leaves
// its own at 0.
void take_idle_snapshot(SharedIdleMonitor& monitor, IdleGateInputs& in) {
  monitor.with_lock([&](IdleMonitor& m) {
    in.idle = idle_status(m);
    in.samples_held = m.samples.size();
    in.held_p25_kbps = throughput_p25(m);
  });
}

IdleGateVerdict judge_idle_gates(const IdleGateInputs& in) {
  IdleGateVerdict v;
  auto& lines = v.lines;
  lines.push_back("[IDLE TRIGGER] Evaluating 30-minute idle speed test trigger conditions...");

  const IdleStatus& s = in.idle;
  bool idle_ok = s.state == IdleState::Idle;
  std::string idle_summary;
  if (s.state == IdleState::ColdStart) {
    // For display only: a held P25 of 40 KB/s shows a threshold of 20.00 KB/s, but a cold start
    // fails the gate whatever the current rate.
    std::string threshold = in.held_p25_kbps ? fmt::format("{:.2f} KB/s", *in.held_p25_kbps / 2.0) : "N/A";
    idle_summary = fmt::format("COLD_START (samples: {}/{}, current: {:.2f} KB/s, threshold: {})", s.samples,
                               s.required, s.current_kbps, threshold);
  } else {
    idle_summary = fmt::format("{} (samples: {}/1440, current: {:.2f} KB/s, threshold: {:.2f} KB/s)",
                               idle_ok ? "PASSED" : "FAILED", in.samples_held, s.current_kbps, s.threshold_kbps);
  }

  // A quota that could not be read fails the gate, so a database error never leads to a test.
  bool quota_ok = in.quota && in.quota->within_headroom;
  std::string quota_summary = in.quota ? fmt::format("{} (projected: {:.1f}% of limit)", quota_ok ? "PASSED" : "FAILED",
                                                     in.quota->projected_pct)
                                       : "FAILED (projected: N/A% of limit)";

  bool spacing_ok = true;
  int64_t shown = 0;
  std::string spacing_summary = "PASSED (never tested before, need 14400s)";
  if (in.last_test_unix) {
    // The difference is negative when the last test is stamped later than the present clock. The
    // log then shows 0 seconds, and the gate fails as for any recent test. At 14399 seconds it
    // still fails, at 14400 it passes.
    int64_t diff = in.now_unix - *in.last_test_unix;
    shown = diff < 0 ? 0 : diff;
    spacing_ok = diff >= kSpeedTestSpacingSecs;
    spacing_summary = fmt::format("{} ({}s since last test, need 14400s)", spacing_ok ? "PASSED" : "FAILED", shown);
  }

  lines.push_back(
      fmt::format("[GATE CHECK] Idle: {} | Quota: {} | Spacing: {}", idle_summary, quota_summary, spacing_summary));

  switch (s.state) {
    case IdleState::Idle:
      lines.push_back(
          fmt::format("  -> Condition 1 (Idle State): PASSED [Idle: current {:.2f} KB/s < threshold {:.2f} KB/s (P25: "
                      "{:.2f} KB/s)]",
                      s.current_kbps, s.threshold_kbps, s.p25_kbps));
      break;
    case IdleState::Busy:
      lines.push_back(fmt::format(
          "  -> Condition 1 (Idle State): DECLINED [Network Busy: current {:.2f} KB/s >= threshold {:.2f} KB/s (P25: "
          "{:.2f} KB/s)]",
          s.current_kbps, s.threshold_kbps, s.p25_kbps));
      break;
    case IdleState::ColdStart:
      lines.push_back(fmt::format(
          "  -> Condition 1 (Idle State): DECLINED [Cold-Start: collected {}/{} 60s baseline samples - requires full "
          "24h history]",
          s.samples, s.required));
      break;
  }

  // quota_ok is false both for an error and for too little headroom, so the error has to be told
  // apart first.
  if (!in.quota)
    lines.push_back("  -> Condition 2 (Quota Headroom): ERROR: " + in.quota.error());
  else if (quota_ok)
    lines.push_back(fmt::format("  -> Condition 2 (Quota Headroom): PASSED [Projected usage {:.1f}% < 90% threshold]",
                                in.quota->projected_pct));
  else
    lines.push_back(
        fmt::format("  -> Condition 2 (Quota Headroom): DECLINED [Projected usage {:.1f}% >= 90% threshold]",
                    in.quota->projected_pct));

  if (!in.last_test_unix)
    lines.push_back("  -> Condition 3 (Test Spacing): PASSED [No previous test recorded in database]");
  else
    lines.push_back(fmt::format(
        "  -> Condition 3 (Test Spacing): {} [{:.2f} hours elapsed ({}s) {} 4.0h minimum spacing]",
        spacing_ok ? "PASSED" : "DECLINED", static_cast<double>(shown) / 3600.0, shown, spacing_ok ? ">=" : "<"));

  v.run_test = idle_ok && quota_ok && spacing_ok;
  lines.push_back(v.run_test
                      ? "[IDLE TRIGGER] ALL CONDITIONS SATISFIED. Running automated speed test..."
                      : "[IDLE TRIGGER] Speed test trigger DECLINED. One or more gating conditions were not met.");
  return v;
}

bool evaluate_idle_speed_test_trigger(SharedIdleMonitor& monitor, std::optional<int64_t> last_test_unix,
                                      const IdleTriggerEnv& env) {
  IdleGateInputs in;
  take_idle_snapshot(monitor, in);
  // Called after the snapshot has released the monitor's lock, since this may query the database.
  in.quota = env.quota();
  in.last_test_unix = last_test_unix;
  in.now_unix = env.clock.unix_secs();
  IdleGateVerdict v = judge_idle_gates(in);
  for (const auto& line : v.lines) env.log(line);
  if (!v.run_test) return false;
  // The lines are already logged by now, so the decision stands in the log ahead of anything the
  // test writes. The true returned afterwards says that the test was run, not that it succeeded.
  env.run_test();
  return true;
}

}  // namespace brolt
