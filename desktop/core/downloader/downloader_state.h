// The one process-wide downloader record: the current download, the event
// sink that reaches the pages, the hand-off listener's fields, and the seams
// (network policy, timings, free space) that tests replace.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/downloader/url_guard.h"
#include "desktop/core/downloader/url_probe.h"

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
  ProbeOptions probe;
  size_t log_cap = 500;
};

class DownloaderState {
 public:
  DownloaderState();

  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::mutex task_mu;
  DownloadTask task;  // guarded by task_mu

  std::atomic<bool> listener_active{false};
  std::atomic<int64_t> last_extension_ping{0};
  uint16_t listener_port();
  void set_listener_port(uint16_t port);

  void set_event_sink(DownloaderEventSink sink);
  // Emits the "downloader-progress" event with a copy of the task.
  void emit(const DownloadTask& copy);
  DownloadTask snapshot();

  // Seams, set before the state is shared.
  NetworkPolicy policy = default_network_policy();
  DownloaderTuning tuning;
  std::function<std::optional<uint64_t>(const fs::path&)> free_space;

  // Supervisors still running; a new download waits until the last one ended
  // so two downloads never write the same file.
  std::atomic<int> transfers_running{0};

 private:
  friend void emit_downloader_progress(DownloaderState&, const std::string&, const DownloadTask&);
  std::mutex handle_mu_;
  DownloaderEventSink sink_;
  std::mutex port_mu_;
  uint16_t port_ = 52140;
};

std::shared_ptr<DownloaderState> get_downloader_shared();

void emit_downloader_progress(DownloaderState& state, const std::string& event, const DownloadTask& copy);
Status cancel_download(DownloaderState& state);
Status clear_download_state(DownloaderState& state);

}  // namespace brolt
