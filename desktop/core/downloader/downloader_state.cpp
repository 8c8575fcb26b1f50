/*
 * Keeps the one current download under task_mu_ and, when it changes, sends a JSON copy to the
 * sink before the lock is released, so the sink gets the changes in the order they were made. A
 * download enters through begin, changes through update or cancel, and is counted by
 * transfer_started and transfer_ended. wait_quiet sleeps until the task is inactive and that count
 * is back at zero.
 */
#include "desktop/core/downloader/downloader_state.h"

namespace brolt {

DownloaderState::DownloaderState(DownloaderSettings settings)
    : settings_(std::move(settings)), cancel_requested_(std::make_shared<std::atomic<bool>>(false)) {}

DownloadTask DownloaderState::snapshot() const {
  std::lock_guard lock(task_mu_);
  return task_;
}

Status DownloaderState::begin(const DownloadTask& fresh) {
  std::lock_guard lock(task_mu_);
  // cancel() makes the task inactive at once while its transfer may still be counted, so the
  // status alone would free the slot too early.
  if (is_active(task_.status) || transfers_running_.load() > 0) return fail("A download is already in progress");
  task_ = fresh;
  emit(task_);
  quiet_cv_.notify_all();
  return {};
}

bool DownloaderState::update(const std::string& id, const std::function<bool(DownloadTask&)>& change) {
  std::lock_guard lock(task_mu_);
  // A late change from an earlier download carries the old id and stops here, leaving the newer
  // task untouched.
  if (task_.id != id) return false;
  if (change(task_)) {
    emit(task_);
    quiet_cv_.notify_all();
  }
  return true;
}

bool DownloaderState::replace_unless_active(const DownloadTask& task) {
  std::lock_guard lock(task_mu_);
  if (is_active(task_.status)) return false;
  task_ = task;
  emit(task_);
  return true;
}

void DownloaderState::cancel() {
  // Raised before waiting for the lock, and even when no download is active.
  cancel_requested_->store(true);
  std::lock_guard lock(task_mu_);
  if (!is_active(task_.status)) return;
  task_.status = DownloadStatus::Cancelled;
  task_.error = "Cancelled by user";
  emit(task_);
  quiet_cv_.notify_all();
}

Status DownloaderState::clear() {
  std::lock_guard lock(task_mu_);
  if (is_active(task_.status)) return fail("Cannot clear while download is in progress");
  task_ = DownloadTask{};
  emit(task_);
  return {};
}

void DownloaderState::transfer_started() { ++transfers_running_; }

void DownloaderState::transfer_ended() {
  std::lock_guard lock(task_mu_);
  // Counted down under the lock, so a waiter cannot test the old count and then miss the wake-up
  // before it sleeps.
  --transfers_running_;
  quiet_cv_.notify_all();
}

bool DownloaderState::wait_quiet(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(task_mu_);
  return quiet_cv_.wait_for(lock, timeout, [&] { return transfers_running_.load() == 0 && !is_active(task_.status); });
}

uint16_t DownloaderState::listener_port() const {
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

void DownloaderState::emit_event(const std::string& event, const DownloadTask& copy) const {
  DownloaderEventSink sink;
  {
    std::lock_guard lock(handle_mu_);
    // Copied out so that handle_mu_ is not held while the sink runs.
    sink = sink_;
  }
  if (!sink) return;
  try {
    sink(event, to_json(copy).text);
  } catch (...) {}
}

namespace {

std::mutex shared_mu;
std::shared_ptr<DownloaderState> shared_state;  // guarded by shared_mu

}  // namespace

std::shared_ptr<DownloaderState> get_downloader_shared() {
  std::lock_guard lock(shared_mu);
  // Creates the record with default settings, after which make_downloader_shared returns false;
  // custom settings must therefore come first.
  if (!shared_state) shared_state = std::make_shared<DownloaderState>();
  return shared_state;
}

bool make_downloader_shared(DownloaderSettings settings) {
  std::lock_guard lock(shared_mu);
  if (shared_state) return false;
  shared_state = std::make_shared<DownloaderState>(std::move(settings));
  return true;
}

Status cancel_download(DownloaderState& state) {
  state.cancel();
  return {};
}

Status clear_download_state(DownloaderState& state) { return state.clear(); }

}  // namespace brolt
