// The loopback hand-off channel of the browser extension: a listener on the
// first free port of 127.0.0.1:52140-52160, the port file the extension reads,
// and a small HTTP/1.1 server answering its requests (status, cancel, quota
// forwarding, download hand-over).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/downloader/downloader_state.h"

namespace brolt {

struct HandoffConfig {
  std::string extension_id;               // 32 letters a-p
  std::vector<std::string> page_origins;  // where the desktop's own pages are served from
  std::vector<std::string> dev_origins{"http://127.0.0.1:5173", "http://localhost:5173"};
  std::string backend_base_url;
  std::string backend_anon_key;
  std::function<std::optional<std::string>()> trust_token;
  uint16_t first_port = 52140;
  uint16_t last_port = 52160;
  std::vector<uint16_t> skip_ports{52142};  // the shield add-on's own port
  fs::path port_file;
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds forward_timeout{5000};
  size_t max_head_bytes = 16 * 1024;
  size_t max_body_bytes = 64 * 1024;
  int max_connections = 32;
  bool check_peer_uid = true;
};

// Settings from the environment ($BROLT_HANDOFF_EXTENSION_ID, the backend
// settings) with the product's defaults.
HandoffConfig default_handoff_config();

std::string extension_origin(const HandoffConfig& config);

// One answer of the hand-off server, and what to do once it is written.
struct HandoffReply {
  std::string bytes;
  std::function<void()> after;
};

// Decides the answer to one raw request (the bytes read from a connection).
// No answer at all is an empty reply.
HandoffReply handle_handoff_request(const std::shared_ptr<DownloaderState>& state, const HandoffConfig& config,
                                    std::string_view raw, uint16_t bound_port);

// The hand-over of one download (POST /handoff).
HandoffReply accept_handoff(const std::string& body, const std::shared_ptr<DownloaderState>& state,
                            const HandoffConfig& config);

// Reads one request from an accepted connection, answers it and closes it.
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
  uint16_t port() const { return port_; }

 private:
  void accept_loop();
  std::shared_ptr<DownloaderState> state_;
  HandoffConfig config_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_connections_{0};
  std::thread thread_;
};

// The listener thread's body for the life of the program.
void run_handoff_listener(std::shared_ptr<DownloaderState> state, HandoffConfig config);

// Opens brolt.db, creates its tables, hooks the event sink and starts the
// hand-off listener on a detached thread.
void init_downloader_store(DownloaderEventSink sink, HandoffConfig config = default_handoff_config());

}  // namespace brolt
