#include "desktop/core/downloader/download_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include "common/clock.h"
#include "desktop/core/downloader/download_names.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/segment_worker.h"

namespace brolt {

using SteadyClock = std::chrono::steady_clock;

fs::path partial_path(const fs::path& destination) {
  fs::path p = destination;
  p += ".part";
  return p;
}

static uint64_t to_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

Result<std::string> claim_download_slot(DownloaderState& state, const DownloadRequest& req) {
  std::lock_guard lock(state.task_mu);
  if (is_active(state.task.status) || state.transfers_running.load() > 0) {
    return fail("A download is already in progress");
  }
  DownloadTask t;
  t.id = new_uuid_v4();
  t.url = req.url;
  t.filename = req.filename.value_or("");
  t.connections = clamp_connections(req.connections);
  t.status = DownloadStatus::Probing;
  state.task = t;
  state.emit(t);
  return t.id;
}

namespace {

// The task is still the probing download `id` (not cancelled meanwhile).
bool still_probing(DownloaderState& state, const std::string& id) {
  return state.task.id == id && state.task.status == DownloadStatus::Probing;
}

Result<DownloadTask> fail_setup(DownloaderState& state, const std::string& id, const std::string& message) {
  std::cerr << "[Downloader] " << message << std::endl;
  std::lock_guard lock(state.task_mu);
  if (still_probing(state, id)) {
    state.task.status = DownloadStatus::Failed;
    state.task.error = message;
    state.emit(state.task);
  }
  return fail(message);
}

// Ends a download that was cancelled while it was being set up.
Result<DownloadTask> cancelled_during_setup(DownloaderState& state) {
  std::lock_guard lock(state.task_mu);
  return state.task;
}

struct SupervisorArgs {
  std::shared_ptr<DownloaderState> state;
  std::shared_ptr<TransferShared> shared;
  std::string id;
  fs::path destination;
  std::vector<DownloadSegment> plan;
};

void run_supervisor(SupervisorArgs a) {
  DownloaderState& state = *a.state;
  TransferShared& t = *a.shared;
  const uint64_t size = t.total_size;
  const size_t ranges = a.plan.size();

  std::vector<std::thread> workers;
  std::vector<std::optional<std::string>> results(ranges);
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

  auto tick_at = SteadyClock::now();
  uint64_t last_bytes = 0;
  auto next_tick = SteadyClock::now() + t.tuning.tick;
  while (true) {
    {
      // A tick every 250 ms, or earlier when the last range finished, so the
      // end of a download is seen at once.
      std::unique_lock lock(t.wake_mu);
      t.wake_cv.wait_until(lock, next_tick, [&] { return t.woken || t.cancel->load(); });
      t.woken = false;
    }
    if (SteadyClock::now() >= next_tick) next_tick = SteadyClock::now() + t.tuning.tick;
    uint64_t b = t.bytes_downloaded.load();
    auto now = SteadyClock::now();
    double dt = std::max(std::chrono::duration<double>(now - tick_at).count(), 0.001);
    uint64_t speed = to_u64(static_cast<double>(b >= last_bytes ? b - last_bytes : 0) / dt);
    double elapsed = std::chrono::duration<double>(now - t.start).count();
    double percent = size == 0 ? 0.0 : std::min(static_cast<double>(b) / static_cast<double>(size) * 100.0, 100.0);
    std::optional<double> eta;
    if (speed > 0 && size > b) eta = static_cast<double>(size - b) / static_cast<double>(speed);
    uint64_t single = t.single_conn_speed.load();
    std::optional<double> saved;
    if (single > 1024) saved = std::max(static_cast<double>(size) / static_cast<double>(single) - elapsed, 0.0);
    std::vector<DownloadSegment> segs = a.plan;
    for (size_t i = 0; i < ranges; i++) {
      auto& s = segs[i];
      s.downloaded_bytes = t.segment_bytes[i].load();
      s.percent =
          s.total_bytes == 0
              ? 0.0
              : std::min(static_cast<double>(s.downloaded_bytes) / static_cast<double>(s.total_bytes) * 100.0, 100.0);
      s.speed_bps = 0;
      s.completed = s.downloaded_bytes >= s.total_bytes;
    }
    bool cancelled = t.cancel->load();
    uint64_t active = t.active_workers.load();
    bool any_open = false;
    {
      std::lock_guard lock(t.table_mu);
      for (auto& sl : t.slots) any_open = any_open || !sl.done;
    }
    {
      std::lock_guard lock(state.task_mu);
      if (state.task.id == a.id && state.task.status == DownloadStatus::Downloading) {
        auto& task = state.task;
        task.downloaded_bytes = b;
        task.percent = percent;
        task.speed_bytes_per_sec = speed;
        task.elapsed_secs = elapsed;
        task.eta_secs = eta;
        task.segments = segs;
        task.single_conn_speed_bps = single > 0 ? std::optional<uint64_t>(single) : std::nullopt;
        task.est_time_saved_secs = saved;
        task.worker_logs = t.log_copy();
      }
      if (state.task.id == a.id) state.emit(state.task);
    }
    tick_at = now;
    last_bytes = b;
    if (!any_open || active == 0 || cancelled || b >= size) break;
  }

  for (auto& w : workers) w.join();
  std::vector<std::string> texts;
  for (auto& r : results) {
    if (r && std::find(texts.begin(), texts.end(), *r) == texts.end()) texts.push_back(*r);
  }
  for (auto& e : t.error_copy()) {
    if (std::find(texts.begin(), texts.end(), e) == texts.end()) texts.push_back(e);
  }

  double elapsed = std::max(std::chrono::duration<double>(SteadyClock::now() - t.start).count(), 0.01);
  uint64_t b = t.bytes_downloaded.load();
  uint64_t average = to_u64(static_cast<double>(b) / elapsed);
  uint64_t single = t.single_conn_speed.load();
  double saved = (single > 1024 && ranges >= 2)
                     ? std::max(static_cast<double>(size) / static_cast<double>(single) - elapsed, 0.0)
                     : 0.0;
  bool cancelled = t.cancel->load();
  bool any_open = false;
  {
    std::lock_guard lock(t.table_mu);
    for (auto& sl : t.slots) any_open = any_open || !sl.done;
  }
  bool complete = !cancelled && !(any_open && b < size);
  std::optional<std::string> move_error;
  std::error_code ec;
  if (complete) {
    fs::rename(t.file, a.destination, ec);
    if (ec) move_error = "Failed to move the finished file into place: " + ec.message();
  } else {
    fs::remove(t.file, ec);  // a partial file is never taken for a finished one
  }

  std::optional<DownloadHistoryEntry> record;
  {
    std::lock_guard lock(state.task_mu);
    auto& task = state.task;
    if (task.id == a.id) {
      task.worker_logs = t.log_copy();
      if (cancelled) {
        task.status = DownloadStatus::Cancelled;
        task.error = "Cancelled by user";
      } else if (!complete || move_error) {
        task.status = DownloadStatus::Failed;
        if (move_error) {
          task.error = *move_error;
        } else if (texts.empty()) {
          task.error = "Download failed: all workers exited before completing file";
        } else {
          std::string joined;
          for (size_t i = 0; i < texts.size(); i++) joined += (i ? "; " : "") + texts[i];
          task.error = joined;
        }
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
    }
  }
  if (record) record_completed_download(*record);
  {
    std::lock_guard lock(state.task_mu);
    if (state.task.id == a.id) state.emit(state.task);
  }
  state.transfers_running--;
}

}  // namespace

Result<DownloadTask> continue_download(const std::shared_ptr<DownloaderState>& state_ptr, const std::string& id,
                                       DownloadRequest req) {
  DownloaderState& state = *state_ptr;

  UrlProbe probe;
  if (req.probe) {
    probe = *req.probe;
  } else {
    ProbeOptions opts = state.tuning.probe;
    auto p = probe_url(req.url, req.referrer, state.policy, opts);
    if (!p) {
      std::lock_guard lock(state.task_mu);
      if (still_probing(state, id)) {
        state.task.status = DownloadStatus::Declined;
        state.task.error = p.error();
        state.emit(state.task);
      }
      return fail(p.error());
    }
    probe = *p;
  }

  std::string wanted = req.filename && !trim_unicode(*req.filename).empty() ? *req.filename : probe.filename;
  std::string name = sanitize_file_name(wanted);

  fs::path folder;
  if (req.target_dir) {
    fs::path target(*req.target_dir);
    std::error_code ec;
    if (target.is_absolute()) {
      if (!fs::exists(target, ec)) fs::create_directories(target, ec);
    }
    if (target.is_absolute() && fs::is_directory(target, ec)) {
      (void)store_download_directory(*req.target_dir);
      folder = target;
    } else {
      folder = resolve_download_directory();
    }
  } else {
    folder = resolve_download_directory();
  }
  fs::path destination = folder / name;
  const uint64_t size = probe.content_length;

  // Already on disk at (nearly) the expected size: nothing to fetch.
  std::error_code ec;
  if (size != 0 && !name.empty() && fs::is_regular_file(destination, ec)) {
    uint64_t have = fs::file_size(destination, ec);
    if (!ec && have != 0 && (have > size ? have - size : size - have) <= 512) {
      std::cerr << "[Downloader] Target file " << destination.string() << " already exists on disk with matching size ("
                << have << " bytes, expected " << size << ") — treating as completed without overwriting" << std::endl;
      DownloadTask copy;
      {
        std::lock_guard lock(state.task_mu);
        if (!still_probing(state, id)) return cancelled_during_setup(state);
        auto& t = state.task;
        t.url = req.url;
        t.filename = name;
        t.dest_path = destination.string();
        t.total_bytes = size;
        t.downloaded_bytes = size;
        t.percent = 100.0;
        t.status = DownloadStatus::Completed;
        t.error.reset();
        copy = t;
      }
      state.emit(copy);
      return copy;
    }
  }

  if (auto free = state.free_space(folder); free && size > *free) {
    return fail_setup(state, id,
                      fmt::format("Insufficient disk space in {}: requires {} GB, but only {} GB is free. Free up "
                                  "space or select another download folder in Brolt.",
                                  folder.string(), gigabytes_text(size), gigabytes_text(*free)));
  }

  if (name.empty() || fs::is_directory(destination, ec)) {
    return fail_setup(
        state, id,
        fmt::format("Failed to create destination file {}: {}", destination.string(), std::strerror(EISDIR)));
  }
  fs::path part = partial_path(destination);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return fail_setup(
        state, id, fmt::format("Failed to create destination file {}: {}", destination.string(), std::strerror(errno)));
  }
  if (size > 0) {
    int rc = fallocate(fd, 0, 0, static_cast<off_t>(size));
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && (err == EOPNOTSUPP || err == ENOSYS)) { err = posix_fallocate(fd, 0, static_cast<off_t>(size)); }
    if (err != 0) {
      ::close(fd);
      fs::remove(part, ec);
      if (err == ENOSPC || err == EDQUOT) {
        return fail_setup(state, id,
                          fmt::format("Insufficient disk space on destination drive to pre-allocate {} GB for {}: {}",
                                      gigabytes_text(size), name, std::strerror(err)));
      }
      return fail_setup(state, id,
                        fmt::format("Failed to preallocate file size ({} bytes): {}", size, std::strerror(err)));
    }
  }
  ::close(fd);

  auto plan = plan_segments(size, probe.accepts_ranges, clamp_connections(req.connections));

  DownloadTask started;
  {
    std::lock_guard lock(state.task_mu);
    if (!still_probing(state, id)) {
      fs::remove(part, ec);
      return state.task;
    }
    state.cancel_requested->store(false);
    DownloadTask t;
    t.id = id;
    t.url = req.url;
    t.filename = name;
    t.dest_path = destination.string();
    t.total_bytes = size;
    t.segments = plan;
    t.connections = plan.empty() ? 1 : plan.size();
    t.status = DownloadStatus::Downloading;
    state.task = t;
    if (size == 0) {
      // Nothing to fetch: the empty file is complete as it is.
      fs::rename(part, destination, ec);
      if (ec) {
        state.task.status = DownloadStatus::Failed;
        state.task.error = "Failed to move the finished file into place: " + ec.message();
      } else {
        state.task.status = DownloadStatus::Completed;
        state.task.percent = 100.0;
        state.task.eta_secs = 0.0;
        state.task.est_time_saved_secs = 0.0;
      }
    } else {
      state.transfers_running++;
    }
    started = state.task;
  }
  state.emit(started);
  if (size == 0) {
    if (started.status == DownloadStatus::Completed) {
      record_completed_download(
          DownloadHistoryEntry{id, name, req.url, 0, 0.0, 0, 1, 0.0, real_clock().unix_secs(), destination.string()});
      return started;
    }
    return fail(*started.error);
  }

  auto shared = std::make_shared<TransferShared>(plan.size());
  shared->url = req.url;
  shared->file = part;
  shared->referrer = req.referrer;
  shared->total_size = size;
  shared->start = SteadyClock::now();
  shared->policy = state.policy;
  shared->tuning = state.tuning;
  shared->cancel = state.cancel_requested;
  for (const auto& s : plan) shared->slots.push_back(SegmentSlot{s.start_byte, s.end_byte, 0, false, false});

  try {
    std::thread(run_supervisor, SupervisorArgs{state_ptr, shared, id, destination, plan}).detach();
  } catch (const std::system_error& e) {
    state.transfers_running--;
    fs::remove(part, ec);
    std::string message = std::string("Failed to start the download: ") + e.what();
    std::lock_guard lock(state.task_mu);
    if (state.task.id == id) {
      state.task.status = DownloadStatus::Failed;
      state.task.error = message;
      state.emit(state.task);
    }
    return fail(message);
  }
  return started;
}

Result<DownloadTask> run_download(const std::shared_ptr<DownloaderState>& state, DownloadRequest req) {
  auto id = claim_download_slot(*state, req);
  if (!id) return fail(id.error());
  return continue_download(state, *id, std::move(req));
}

}  // namespace brolt
