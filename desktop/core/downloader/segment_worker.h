// One connection of a segmented download. A worker loops over three steps:
// claim a piece of the file (its own range, a free piece, or the tail of a
// slower worker's), fetch it with one ranged GET, and judge the outcome
// (fetch_judge.h) to decide whether to go on, wait or leave.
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
#include "desktop/core/downloader/segment_table.h"

namespace brolt {

// What the supervisor and its workers share for one download.
struct TransferShared {
  explicit TransferShared(const std::vector<DownloadSegment>& plan) : table(plan), segment_bytes(plan.size()) {}

  std::string url;
  int fd = -1;  // the partial file, pre-allocated; each worker writes through its own copy
  std::optional<std::string> referrer;
  uint64_t total_size = 0;
  SteadyClock::time_point start;
  NetworkPolicy policy;
  DownloaderTuning tuning;
  std::shared_ptr<std::atomic<bool>> cancel;

  SegmentTable table;
  std::vector<std::atomic<uint64_t>> segment_bytes;  // per planned range
  std::atomic<uint64_t> bytes_downloaded{0};
  std::atomic<uint64_t> single_conn_speed{0};
  std::atomic<uint64_t> active_workers{0};
  // Set once a server answered a ranged request with the whole file.
  std::atomic<bool> ranges_ignored{false};

  std::mutex log_mu;
  std::deque<std::string> logs;
  std::mutex error_mu;
  std::deque<std::string> errors;

  // Wakes the supervisor early: a piece finished or a worker left.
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
