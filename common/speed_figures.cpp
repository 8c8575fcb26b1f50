/*
 * Turns latency samples and byte counts into ping, jitter and megabit figures, and reads the
 * highest earlier download from the results table. The calculations keep no state: latencies pass
 * through round_to_u64 and the download figure through mbps.
 */
#include "common/speed_figures.h"

#include <algorithm>
#include <cmath>

namespace brolt {

uint64_t round_to_u64(double v) {
  double r = std::round(v);  // halves away from zero
  // Written as a negated test so that NaN, which compares false with everything, also gives 0
  // instead of reaching the integer cast.
  if (!(r > 0)) return 0;
  return static_cast<uint64_t>(r);
}

LatencyFigures speed_test_latency_figures(const std::vector<double>& samples) {
  if (samples.empty()) return {};
  std::vector<double> kept(samples.size() >= 4 ? samples.begin() + 1 : samples.begin(), samples.end());
  std::vector<double> sorted = kept;
  std::sort(sorted.begin(), sorted.end());
  size_t n = sorted.size();
  double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  LatencyFigures f;
  f.ping_ms = round_to_u64(median);
  if (n >= 2) {
    double sum = 0;
    // Steps follow arrival order, not the sorted copy: 90, 20, 30, 26 keeps 20, 30, 26, giving
    // ping 26 and jitter (10 + 4) / 2 = 7.
    for (size_t i = 1; i < kept.size(); ++i) sum += std::fabs(kept[i] - kept[i - 1]);
    f.jitter_ms = round_to_u64(sum / static_cast<double>(n - 1));
  }
  return f;
}

double mbps(uint64_t bytes, double secs) {
  if (secs <= 0) return 0;
  return static_cast<double>(bytes) * 8.0 / (secs * 1e6);
}

double download_figure(uint64_t total_bytes, uint64_t bytes_at_warmup, std::optional<double> secs_since_mark,
                       double secs_since_start) {
  if (secs_since_mark && total_bytes > bytes_at_warmup && *secs_since_mark > 0)
    return mbps(total_bytes - bytes_at_warmup, *secs_since_mark);
  if (total_bytes > 0) return mbps(total_bytes, secs_since_start);
  return 0;
}

std::optional<double> best_earlier_download(Db& conn) {
  auto stmt = conn.prepare(
      "SELECT MAX(download_mbps) FROM speed_test_results WHERE throttle_status NOT IN ('rate_limited', "
      "'test_failed', 'upload_failed');");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  // MAX over no rows still yields one row, holding NULL.
  return stmt->col_opt_double(0);
}

}  // namespace brolt
