// The figures of one automated speed test, as stored and submitted.
#pragma once

#include <cstdint>
#include <string>

namespace brolt {

struct SpeedTestFigures {
  double download_mbps = 0;
  double upload_mbps = 0;
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
  std::string throttle_status;
};

}  // namespace brolt
