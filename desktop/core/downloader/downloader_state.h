// The one process-wide downloader record: the current download, the event
// sink that reaches the pages, the hand-off listener's fields, and the seams
// (network policy, timings, disk space) that tests replace.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/downloader/segment_table.h"
#include "desktop/core/downloader/url_guard.h"
#include "desktop/core/downloader/url_probe.h"
#include "platform/disk_space.h"

namespace brolt {

// Posts an event with its JSON payload to every window. Must not block and
// must not call back into the downloader: it runs under the task lock.
using DownloaderEventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

struct DownloaderTuning {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds idle_poll{200};
  std::chrono::milliseconds backoff_429_step{500};
  std::chrono::milliseconds connect_timeout{60000};
  // A transfer that receives nothing for this long is dropped and retried.
  std::chrono::milliseconds stall_timeout{60000};
  // A worker stops retrying when it has written nothing for this long.
  std::chrono::milliseconds give_up_after{120000};
  SplitRules split;
  ProbeOptions probe;
  size_t log_cap = 500;
};

// What tests and benchmarks replace; fixed once the state is made.
struct DownloaderSettings {
  NetworkPolicy policy = default_network_policy();
  DownloaderTuning tuning;
  std::shared_ptr<DiskSpace> disk = system_disk_space();
};

class DownloaderState {
 public:
  explicit DownloaderState(DownloaderSettings settings = {});
  DownloaderState(const DownloaderState&) = delete;
  DownloaderState& operator=(const DownloaderState&) = delete;

  const DownloaderSettings& settings() const { return settings_; }

  // The current task, copied under the task lock.
  DownloadTask snapshot() const;

  // Takes the download slot for `fresh` and publishes it: refused while a
  // download is probing or downloading, or an earlier one's threads still end.
  Status begin(const DownloadTask& fresh);
  // Changes the task of download `id` under the task lock and publishes the
  // result; `change` returns false to leave it untouched and silent. False
  // when the task belongs to another download.
  bool update(const std::string& id, const std::function<bool(DownloadTask&)>& change);
  // Publishes `task` in place of the current one unless a download is active.
  bool replace_unless_active(const DownloadTask& task);
  // Sets the cancel flag; an active task becomes cancelled.
  void cancel();
  // Back to the default task, refused while a download is active.
  Status clear();

  // The flag the engine's threads watch; cleared when a transfer starts.
  std::shared_ptr<std::atomic<bool>> cancel_flag() const { return cancel_requested_; }

  // Supervisors still running.
  void transfer_started();
  void transfer_ended();
  int transfers_running() const { return transfers_running_.load(); }
  // Waits until no transfer runs and the task is neither probing nor
  // downloading; false when `timeout` passed first.
  bool wait_quiet(std::chrono::milliseconds timeout) const;

  uint16_t listener_port() const;
  void set_listener_port(uint16_t port);
  bool listener_active() const { return listener_active_.load(); }
  void set_listener_active() { listener_active_ = true; }
  int64_t last_extension_ping() const { return last_extension_ping_.load(); }
  void stamp_extension_ping(int64_t unix_secs) { last_extension_ping_ = unix_secs; }

  void set_event_sink(DownloaderEventSink sink);
  // Sends `event` with the JSON of `copy` to the pages, if a sink is set; a
  // failing sink changes nothing for the download.
  void emit_event(const std::string& event, const DownloadTask& copy) const;
  void emit(const DownloadTask& copy) const { emit_event("downloader-progress", copy); }

 private:
  const DownloaderSettings settings_;
  std::shared_ptr<std::atomic<bool>> cancel_requested_;

  mutable std::mutex task_mu_;
  mutable std::condition_variable quiet_cv_;  // a transfer ended or the task changed
  DownloadTask task_;                         // guarded by task_mu_
  // Supervisors still running; a new download waits until the last one
  // ended, so two downloads never write the same file.
  std::atomic<int> transfers_running_{0};

  mutable std::mutex handle_mu_;  // taken inside task_mu_, never around it
  DownloaderEventSink sink_;

  mutable std::mutex port_mu_;
  uint16_t port_ = 52140;
  std::atomic<bool> listener_active_{false};
  std::atomic<int64_t> last_extension_ping_{0};
};

std::shared_ptr<DownloaderState> get_downloader_shared();
// Makes the process-wide record with `settings` (a test program's seams);
// false when it exists already.
bool make_downloader_shared(DownloaderSettings settings);

Status cancel_download(DownloaderState& state);
Status clear_download_state(DownloaderState& state);

}  // namespace brolt
