/*
 * Accepts loopback connections and gives each its own thread, which reads one request, writes the
 * reply and then starts any follow-up work. start() binds, publishes the port in the shared state
 * and the port file, and only then launches the accept loop. stop() ends and joins that loop but
 * not the connection threads, which are detached and therefore hold their own copies of what they
 * use.
 */
#include "desktop/core/downloader/handoff_server.h"
#include "common/uuid.h"

#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "common/clock.h"
#include "common/debug_format.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "desktop/core/downloader/download_store.h"

namespace brolt {

void serve_handoff_connection(int fd, const std::shared_ptr<DownloaderState>& state, const HandoffConfig& cfg,
                              uint16_t bound_port) {
  std::string raw = read_handoff_request(fd, cfg.read);
  if (raw.empty()) return;
  HandoffReply reply = handle_handoff_request(state, cfg, raw, bound_port);
  if (reply.bytes.empty()) return;
  write_handoff_answer(fd, reply.bytes);
  // The follow-up gets a thread of its own, so the connection can be closed and its slot freed
  // without waiting for that work.
  if (reply.after) {
    try {
      std::thread(reply.after).detach();
    } catch (const std::system_error& e) {
      std::cerr << "[Handoff] Failed to start download: " << e.what() << std::endl;
    }
  }
}

HandoffListener::HandoffListener(std::shared_ptr<DownloaderState> state, HandoffConfig config)
    : state_(std::move(state)), config_(std::move(config)) {}

HandoffListener::~HandoffListener() { stop(); }

bool HandoffListener::start() {
  listener_ = LoopbackListener::bind_first_free(config_.first_port, config_.last_port, config_.skip_ports);
  if (!listener_) {
    std::cerr << "[Handoff Listener] Failed to bind any port in range" << std::endl;
    return false;
  }
  const uint16_t port = listener_->port();
  state_->set_listener_port(port);
  state_->set_listener_active();
  std::cout << "[Handoff Listener] Active on http://127.0.0.1:" << port << std::endl;
  JsonWriter file;
  file.begin_object()
      .field("endpoint", "http://127.0.0.1:" + std::to_string(port) + "/handoff")
      .field("port", port)
      .field("status", "listening")
      .field("timestamp", real_clock().unix_secs())
      .end_object();
  std::error_code ec;
  // Errors from creating the folder and from writing the file are both ignored: the listener then
  // runs without a fresh port file.
  fs::create_directories(config_.port_file.parent_path(), ec);
  (void)write_file_atomic(config_.port_file, file.text(), 0600);
  thread_ = std::thread([this] { accept_loop(); });
  return true;
}

void HandoffListener::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop(). The flag
  // is never reset, so a stopped listener cannot serve again.
  if (stopping_.exchange(true)) return;
  if (listener_) listener_->shut_down();
  if (thread_.joinable()) thread_.join();
}

void HandoffListener::accept_loop() {
  const uint32_t own_uid = ::geteuid();
  // Connections of this account being served; other accounts never count.
  auto open = std::make_shared<std::atomic<int>>(0);
  while (!stopping_) {
    // The 200 ms limit lets the loop look at the stop flag even when nobody connects.
    auto conn = listener_->accept(std::chrono::milliseconds(200));
    if (!conn) continue;
    // Refused before a byte is read: a peer of another account, or one that
    // is gone already (reset right after sending) and so cannot be named.
    if (!conn->peer_uid || *conn->peer_uid != own_uid || open->load() >= config_.max_connections) {
      ::close(conn->fd);
      continue;
    }
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<long>(config_.write_timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((config_.write_timeout.count() % 1000) * 1000);
    ::setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Counted before the thread exists, so the next pass of the loop already sees this connection
    // when it checks the limit.
    ++*open;
    try {
      std::thread([fd = conn->fd, open, state = state_, cfg = config_, port = listener_->port()] {
        serve_handoff_connection(fd, state, cfg, port);
        ::close(fd);
        --*open;
      }).detach();
    } catch (const std::system_error&) {
      // One connection lost; the listener keeps serving the others.
      ::close(conn->fd);
      // The thread never ran, so its own close and decrement will not happen and are done here.
      --*open;
    }
  }
}

void run_handoff_listener(std::shared_ptr<DownloaderState> state, HandoffConfig config) {
  auto listener = std::make_unique<HandoffListener>(std::move(state), std::move(config));
  if (!listener->start()) return;
  // The listener serves for the life of the program.
  (void)listener.release();
}

void init_downloader_store(DownloaderEventSink sink, HandoffConfig config) {
  auto state = get_downloader_shared();
  state->set_event_sink(std::move(sink));
  // The sink and the store are set up before the listener thread starts, so the first request
  // finds both in place.
  create_download_store();
  try {
    std::thread(run_handoff_listener, state, std::move(config)).detach();
  } catch (const std::system_error& e) { fatal("failed to spawn thread", e.what()); }
}

}  // namespace brolt
