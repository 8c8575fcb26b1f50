// Transfer workers of the speed tests: download and upload loops against the
// public speed-test service, each driving its own libcurl easy handle, plus
// the small persistent client used for latency samples. The service's
// automated test and the desktop's manual test share these bodies and differ
// only in their parameters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"

namespace brolt {

using std::chrono::milliseconds;

// Base URL of the public speed-test service: $BROLT_SPEEDTEST_URL, else the
// public host. Paths "/__down" and "/__up" are appended to it.
std::string speed_test_base_url();

// The second upload sink a desktop upload worker moves to after failures: a
// URL whose query ("?t=...&w=...") is appended directly.
// $BROLT_SPEEDTEST_FALLBACK_URL, else the public service's upload path.
std::string speed_test_fallback_sink_url();

inline constexpr size_t kUploadPayloadBytes = 4'194'304;
inline constexpr size_t kDownloadReadPiece = 131'072;
// Upload chunk sizes, smallest first; the top step is the whole payload.
inline constexpr std::array<uint64_t, 5> kUploadChunkLadder{256'000, 512'000, 1'048'576, 2'097'152, 4'194'304};

// The shared upload payload: byte i holds (31 * i + 17) mod 256.
std::shared_ptr<const std::vector<uint8_t>> make_upload_payload();

// The ladder step after a successful upload that took `elapsed_ms` whole
// milliseconds: one up below `up_below_ms`, one down above `down_above_ms`.
size_t next_ladder_step(size_t step, int64_t elapsed_ms, int64_t up_below_ms = 150, int64_t down_above_ms = 1200);

// Unix time in whole milliseconds of the clock's wall time (0 before 1970).
int64_t unix_millis(Clock& clock);

// Shared by one download phase and its workers.
struct DownloadCounters {
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<uint64_t> ok_responses{0};
  std::atomic<uint64_t> rate_limited_responses{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> stop{false};
  uint64_t bytes_at_warmup = 0;  // read by the run alone, at the warm-up mark
};

struct DownloadWorkerParams {
  std::string base_url;  // "/__down?bytes=..." is appended
  uint64_t request_bytes = 25'000'000;
  std::optional<std::string> user_agent;
  milliseconds timeout{10'000};
  milliseconds pause_after_failure{150};  // send failure or a non-2xx other than 429
  milliseconds pause_after_429{150};
  // When set: a 2xx request that took less than this grows the request size
  // once to `grown_request_bytes` (the desktop's test).
  std::optional<milliseconds> grow_below;
  uint64_t grown_request_bytes = 50'000'000;
};

// Runs GET requests back to back until `c.stop` is seen (before every request
// and every body piece). A worker whose client cannot be built ends at once.
void download_worker(int worker, DownloadCounters& c, const DownloadWorkerParams& p, Clock& clock = real_clock());

// Shared by one upload phase and its workers.
struct UploadCounters {
  std::atomic<uint64_t> successes{0};
  std::atomic<uint64_t> total_bytes{0};
  // Uploads that end after the warm-up line. One that started before it
  // counts here only for the share of its time after the line; counting it
  // whole (post_warmup_whole_bytes) overstates slow uplinks, where a phase
  // holds only a few uploads, by half or more.
  std::atomic<uint64_t> post_warmup_bytes{0};
  std::atomic<uint64_t> post_warmup_whole_bytes{0};
  // With `window_end` set: each upload's share of its time between the
  // warm-up line and phase_start + window_end. Uploads still in flight when
  // the window closes complete after it; their later bytes stay out, for a
  // figure over a fixed window.
  std::atomic<uint64_t> window_bytes{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> stop{false};
  MonoTime phase_start{};
  std::chrono::nanoseconds warmup{std::chrono::seconds(3)};
  std::optional<std::chrono::nanoseconds> window_end;
  std::shared_ptr<const std::vector<uint8_t>> payload;
};

// Which program's diagnostic lines an upload worker writes.
enum class UploadLineStyle { Service, Desktop };

struct UploadWorkerParams {
  std::string sink_url;  // "?t=...&w=..." is appended
  // When set: after `switch_after_failures` failures in a row the worker moves
  // to this sink for the rest of the phase (once).
  std::optional<std::string> fallback_sink_url;
  int switch_after_failures = 2;
  milliseconds timeout{15'000};
  milliseconds pause_after_failure{50};
  int64_t step_up_below_ms = 150;
  int64_t step_down_above_ms = 1200;
  UploadLineStyle lines = UploadLineStyle::Service;
  // Where the diagnostic lines go; standard error when empty.
  std::function<void(std::string_view)> diagnostics;
};

// The part of `bytes`, moved evenly from `started` to `ended`, that falls
// between `from` and `to`. A transfer that took no time counts whole when it
// ended in [from, to).
uint64_t share_within(uint64_t bytes, MonoTime started, MonoTime ended, MonoTime from, MonoTime to);

// Runs POST requests until `c.stop` is seen between requests; an upload in
// flight when the flag rises still completes and counts.
void upload_worker(int worker, UploadCounters& c, const UploadWorkerParams& p, Clock& clock = real_clock());

// One reusable blocking client for small GETs (latency samples): the
// connection is kept between requests, as one client would.
class ProbeClient {
 public:
  struct Answer {
    long status = 0;
    uint64_t body_bytes = 0;
  };
  // The failure stage tells a request that could not be sent from a body that
  // could not be read.
  struct Failure {
    bool while_reading_body = false;
    std::string message;
  };

  static Result<ProbeClient> create(milliseconds timeout);
  ProbeClient(ProbeClient&& o) noexcept;
  ProbeClient& operator=(ProbeClient&&) = delete;
  ~ProbeClient();

  std::expected<Answer, Failure> get(const std::string& url);

 private:
  explicit ProbeClient(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Throttle statuses, shared with the desktop's manual test.
inline constexpr const char* kThrottleRateLimited = "rate_limited";
inline constexpr const char* kThrottleTestFailed = "test_failed";
inline constexpr const char* kThrottleUploadFailed = "upload_failed";
inline constexpr const char* kThrottleQuotaExhausted = "quota_exhausted";
inline constexpr const char* kThrottlePossible = "possible_throttle";
inline constexpr const char* kThrottleNone = "none";

}  // namespace brolt
