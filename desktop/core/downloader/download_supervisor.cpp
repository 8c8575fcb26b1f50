#include "desktop/core/downloader/download_supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/clock.h"
#include "desktop/core/downloader/download_store.h"

namespace brolt {

namespace {

uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

double percent_of(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0.0;
  return std::min(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 100.0);
}

// The planned ranges with the bytes written into each.
std::vector<DownloadSegment> segment_snapshot(const std::vector<DownloadSegment>& plan, TransferShared& t) {
  std::vector<DownloadSegment> segs = plan;
  for (size_t i = 0; i < segs.size(); i++) {
    auto& s = segs[i];
    s.downloaded_bytes = t.segment_bytes[i].load();
    s.percent = percent_of(s.downloaded_bytes, s.total_bytes);
    s.speed_bps = 0;
    s.completed = s.downloaded_bytes >= s.total_bytes;
  }
  return segs;
}

std::string joined_errors(const std::vector<std::string>& texts) {
  if (texts.empty()) return "Download failed: all workers exited before completing file";
  std::string joined;
  for (size_t i = 0; i < texts.size(); i++) joined += (i ? "; " : "") + texts[i];
  return joined;
}

// One thread per planned range; a thread that cannot start counts as a
// finished worker with its error.
std::vector<std::thread> start_workers(TransferShared& t, size_t ranges,
                                       std::vector<std::optional<std::string>>& results) {
  std::vector<std::thread> workers;
  t.active_workers = ranges;
  for (size_t i = 0; i < ranges; i++) {
    try {
      workers.emplace_back([&t, &results, i] {
        auto r = run_segment_worker(t, i);
        if (!r) results[i] = r.error();
      });
    } catch (const std::system_error& e) {
      results[i] = std::string("Failed to start worker thread: ") + e.what();
      t.active_workers--;
    }
  }
  return workers;
}

// Sleeps until the next tick, or earlier when a worker wakes it.
void wait_for_tick(TransferShared& t, SteadyClock::time_point& next_tick) {
  {
    // A tick every 250 ms, or earlier when the last piece finished, so the
    // end of a download is seen at once.
    std::unique_lock lock(t.wake_mu);
    t.wake_cv.wait_until(lock, next_tick, [&] { return t.woken || t.cancel->load(); });
    t.woken = false;
  }
  if (SteadyClock::now() >= next_tick) next_tick = SteadyClock::now() + t.tuning.tick;
}

// Publishes the figures of each tick until the transfer ends one way or another.
void publish_progress_until_done(const SupervisorArgs& a) {
  DownloaderState& state = *a.state;
  TransferShared& t = *a.shared;
  const uint64_t size = t.total_size;
  auto tick_at = SteadyClock::now();
  uint64_t last_bytes = 0;
  auto next_tick = SteadyClock::now() + t.tuning.tick;
  while (true) {
    wait_for_tick(t, next_tick);
    // The end is read before the figures: a worker counts its bytes before it
    // releases its piece, so once the end is seen the figures below are final.
    const bool cancelled = t.cancel->load();
    const uint64_t active = t.active_workers.load();
    const bool all_done = t.table.all_done();
    const uint64_t b = t.bytes_downloaded.load();
    const auto now = SteadyClock::now();
    const double dt = std::max(std::chrono::duration<double>(now - tick_at).count(), 0.001);
    const uint64_t speed = to_u64(static_cast<double>(b >= last_bytes ? b - last_bytes : 0) / dt);
    const double elapsed = std::chrono::duration<double>(now - t.start).count();
    std::optional<double> eta;
    if (speed > 0 && size > b) eta = static_cast<double>(size - b) / static_cast<double>(speed);
    const uint64_t single = t.single_conn_speed.load();
    std::optional<double> saved;
    if (single > 1024) saved = std::max(static_cast<double>(size) / static_cast<double>(single) - elapsed, 0.0);
    auto segs = segment_snapshot(a.plan, t);
    state.update(a.id, [&](DownloadTask& task) {
      // A cancelled task keeps the figures it had; the event goes out anyway.
      if (task.status == DownloadStatus::Downloading) {
        task.downloaded_bytes = b;
        task.percent = percent_of(b, size);
        task.speed_bytes_per_sec = speed;
        task.elapsed_secs = elapsed;
        task.eta_secs = eta;
        task.segments = segs;
        task.single_conn_speed_bps = single > 0 ? std::optional<uint64_t>(single) : std::nullopt;
        task.est_time_saved_secs = saved;
        task.worker_logs = t.log_copy();
      }
      return true;
    });
    tick_at = now;
    last_bytes = b;
    if (all_done || active == 0 || cancelled || b >= size) break;
  }
}

// The workers' errors and the transfer's own, each text once, in order.
std::vector<std::string> distinct_errors(const std::vector<std::optional<std::string>>& results, TransferShared& t) {
  std::vector<std::string> texts;
  for (const auto& r : results) {
    if (r && std::find(texts.begin(), texts.end(), *r) == texts.end()) texts.push_back(*r);
  }
  for (auto& e : t.error_copy()) {
    if (std::find(texts.begin(), texts.end(), e) == texts.end()) texts.push_back(e);
  }
  return texts;
}

// Moves a complete file into place, or removes an incomplete one; the error
// of a failed move.
std::optional<std::string> settle_partial_file(const SupervisorArgs& a, bool complete) {
  std::error_code ec;
  if (complete) {
    fs::rename(a.partial, a.destination, ec);
    if (ec) return "Failed to move the finished file into place: " + ec.message();
  } else {
    fs::remove(a.partial, ec);  // a partial file is never taken for a finished one
  }
  return std::nullopt;
}

// The task's final status and figures; the history entry of a completed one.
void publish_outcome(const SupervisorArgs& a, const std::vector<std::string>& texts) {
  DownloaderState& state = *a.state;
  TransferShared& t = *a.shared;
  const uint64_t size = t.total_size;
  const size_t ranges = a.plan.size();
  const double elapsed = std::max(std::chrono::duration<double>(SteadyClock::now() - t.start).count(), 0.01);
  const uint64_t b = t.bytes_downloaded.load();
  const uint64_t average = to_u64(static_cast<double>(b) / elapsed);
  const uint64_t single = t.single_conn_speed.load();
  const double saved = (single > 1024 && ranges >= 2)
                           ? std::max(static_cast<double>(size) / static_cast<double>(single) - elapsed, 0.0)
                           : 0.0;
  const bool cancelled = t.cancel->load();
  const bool complete = !cancelled && (t.table.all_done() || b >= size);
  std::optional<std::string> move_error = settle_partial_file(a, complete);

  std::optional<DownloadHistoryEntry> record;
  state.update(a.id, [&](DownloadTask& task) {
    task.worker_logs = t.log_copy();
    if (cancelled) {
      task.status = DownloadStatus::Cancelled;
      task.error = "Cancelled by user";
    } else if (!complete || move_error) {
      task.status = DownloadStatus::Failed;
      task.error = move_error ? *move_error : joined_errors(texts);
    } else {
      task.status = DownloadStatus::Completed;
      task.downloaded_bytes = size;
      task.percent = 100.0;
      task.speed_bytes_per_sec = average;
      task.elapsed_secs = elapsed;
      task.eta_secs = 0.0;
      task.est_time_saved_secs = saved;
      record = DownloadHistoryEntry{task.id,
                                    task.filename,
                                    task.url,
                                    size,
                                    elapsed,
                                    average,
                                    ranges,
                                    saved,
                                    real_clock().unix_secs(),
                                    a.destination.string()};
    }
    // Published after the record is written, below.
    return false;
  });
  if (record) record_completed_download(*record);
  state.update(a.id, [](DownloadTask&) { return true; });
}

}  // namespace

void run_download_supervisor(const SupervisorArgs& a) {
  TransferShared& t = *a.shared;
  std::vector<std::optional<std::string>> results(a.plan.size());
  std::vector<std::thread> workers = start_workers(t, a.plan.size(), results);
  publish_progress_until_done(a);
  for (auto& w : workers) w.join();
  ::close(t.fd);
  publish_outcome(a, distinct_errors(results, t));
  a.state->transfer_ended();
}

}  // namespace brolt
