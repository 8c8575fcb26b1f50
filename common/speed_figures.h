// The arithmetic both speed tests share, so that the service's automatic rows
// and the desktop's manual rows in speed_test_results stay comparable.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/sqlite.h"

namespace brolt {

// Round to nearest, halves away from zero; negative gives 0.
uint64_t round_to_u64(double v);

struct LatencyFigures {
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
};
// The first of 4 or more samples is dropped (the connection's warm-up); ping
// is the median (the mean of the middle two for an even count), jitter the
// mean step between consecutive samples.
LatencyFigures speed_test_latency_figures(const std::vector<double>& samples);

// bytes * 8 / (secs * 1e6); 0 for no time.
double mbps(uint64_t bytes, double secs);

// Download figure: post-warm-up bytes over the time since the mark when there
// are any, else everything over the whole phase.
double download_figure(uint64_t total_bytes, uint64_t bytes_at_warmup, std::optional<double> secs_since_mark,
                       double secs_since_start);

// The best earlier download of rows not marked as failed runs (both
// sources); none on error or without rows.
std::optional<double> best_earlier_download(Db& conn);

}  // namespace brolt
