// One connection of a segmented download: claims a byte range, fetches it
// with a ranged GET, writes what arrives at the matching offsets, and hands
// an unfinished range back so another worker can continue it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/downloader/downloader_state.h"

namespace brolt {

struct SegmentSlot {
  uint64_t next_offset = 0;
  uint64_t end = 0;  // inclusive
  uint64_t consecutive_429 = 0;
  bool claimed = false;
  bool done = false;
};

// What the supervisor and its workers share for one download.
struct TransferShared {
  TransferShared(size_t ranges) : segment_bytes(ranges) {}

  std::string url;
  fs::path file;  // the pre-allocated temporary file
  std::optional<std::string> referrer;
  uint64_t total_size = 0;
  std::chrono::steady_clock::time_point start;
  NetworkPolicy policy;
  DownloaderTuning tuning;
  std::shared_ptr<std::atomic<bool>> cancel;

  std::mutex table_mu;
  std::vector<SegmentSlot> slots;         // guarded by table_mu
  std::condition_variable slots_changed;  // a range was released or finished
  std::vector<std::atomic<uint64_t>> segment_bytes;
  std::atomic<uint64_t> bytes_downloaded{0};
  std::atomic<uint64_t> single_conn_speed{0};
  std::atomic<uint64_t> active_workers{0};
  // Set once a server answered a ranged request with the whole file.
  std::atomic<bool> ranges_ignored{false};

  std::mutex log_mu;
  std::deque<std::string> logs;
  std::mutex error_mu;
  std::deque<std::string> errors;

  // Wakes the supervisor early: a range finished or a worker left.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  bool woken = false;
  void wake_supervisor();

  void log(const std::string& line, bool also_error);
  std::vector<std::string> log_copy();
  std::vector<std::string> error_copy();
};

// Plans n equal ranges when the server serves ranges and the file is at
// least 512 KiB, else one range.
std::vector<DownloadSegment> plan_segments(uint64_t size, bool accepts_ranges, uint64_t connections);
uint64_t clamp_connections(std::optional<uint64_t> wanted);

Status run_segment_worker(TransferShared& t, uint64_t worker);

}  // namespace brolt
