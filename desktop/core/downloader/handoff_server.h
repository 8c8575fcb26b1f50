// The loopback hand-off channel of the browser extension: a listener on the
// first free port of 127.0.0.1:52140-52160 that serves only connections of
// this account, the port file the extension reads, and one request per
// connection (handoff_routes.h decides the answers).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "desktop/core/downloader/downloader_state.h"
#include "desktop/core/downloader/handoff_routes.h"
#include "platform/loopback_listener.h"

namespace brolt {

// Reads one request from an accepted connection of this account and answers
// it; the caller closes the connection.
void serve_handoff_connection(int fd, const std::shared_ptr<DownloaderState>& state, const HandoffConfig& config,
                              uint16_t bound_port);

class HandoffListener {
 public:
  HandoffListener(std::shared_ptr<DownloaderState> state, HandoffConfig config);
  ~HandoffListener();
  HandoffListener(const HandoffListener&) = delete;
  HandoffListener& operator=(const HandoffListener&) = delete;

  // Binds the first free port and starts accepting; false when none is free.
  bool start();
  void stop();
  uint16_t port() const { return listener_ ? listener_->port() : 0; }

 private:
  void accept_loop();
  std::shared_ptr<DownloaderState> state_;
  HandoffConfig config_;
  std::unique_ptr<LoopbackListener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The listener thread's body for the life of the program.
void run_handoff_listener(std::shared_ptr<DownloaderState> state, HandoffConfig config);

// Opens brolt.db, creates its tables, hooks the event sink and starts the
// hand-off listener on a detached thread.
void init_downloader_store(DownloaderEventSink sink, HandoffConfig config = default_handoff_config());

}  // namespace brolt
