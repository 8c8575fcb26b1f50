#include "desktop/core/downloader/downloader_state.h"

#include "desktop/core/downloader/download_store.h"

namespace brolt {

DownloaderState::DownloaderState()
    : cancel_requested(std::make_shared<std::atomic<bool>>(false)), free_space(query_free_space) {}

uint16_t DownloaderState::listener_port() {
  std::lock_guard lock(port_mu_);
  return port_;
}

void DownloaderState::set_listener_port(uint16_t port) {
  std::lock_guard lock(port_mu_);
  port_ = port;
}

void DownloaderState::set_event_sink(DownloaderEventSink sink) {
  std::lock_guard lock(handle_mu_);
  sink_ = std::move(sink);
}

void DownloaderState::emit(const DownloadTask& copy) { emit_downloader_progress(*this, "downloader-progress", copy); }

DownloadTask DownloaderState::snapshot() {
  std::lock_guard lock(task_mu);
  return task;
}

void emit_downloader_progress(DownloaderState& state, const std::string& event, const DownloadTask& copy) {
  DownloaderEventSink sink;
  {
    std::lock_guard lock(state.handle_mu_);
    sink = state.sink_;
  }
  if (!sink) return;
  try {
    sink(event, dump_json(to_json(copy)));
  } catch (...) {
    // A failed emit changes nothing for the download.
  }
}

std::shared_ptr<DownloaderState> get_downloader_shared() {
  static std::mutex mu;
  static std::shared_ptr<DownloaderState> shared;
  std::lock_guard lock(mu);
  if (!shared) { shared = std::make_shared<DownloaderState>(); }
  return shared;
}

Status cancel_download(DownloaderState& state) {
  state.cancel_requested->store(true);
  std::lock_guard lock(state.task_mu);
  if (is_active(state.task.status)) {
    state.task.status = DownloadStatus::Cancelled;
    state.task.error = "Cancelled by user";
    state.emit(state.task);
  }
  return {};
}

Status clear_download_state(DownloaderState& state) {
  std::lock_guard lock(state.task_mu);
  if (is_active(state.task.status)) return fail("Cannot clear while download is in progress");
  state.task = DownloadTask{};
  state.emit(state.task);
  return {};
}

}  // namespace brolt
