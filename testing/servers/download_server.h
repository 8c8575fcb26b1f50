// A loopback file server for download tests and benchmarks: HEAD and ranged
// GET over keep-alive connections, an optional rate limit per connection,
// scripted faults (status answers, dropped connections, stalls, ignored or
// wrong ranges, redirects), and a hold that keeps transfers running for as
// long as a test looks at them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brolt {

struct DownloadServerRequest {
  std::string method;
  std::string target;
  std::string range;    // the Range header as sent, "" when absent
  std::string referer;  // "" when absent
  bool has_referer = false;
  int connection = 0;  // 0-based number of the connection it came on
  int concurrent = 0;  // connections open when it arrived, itself included
  int index = 0;       // 0-based number of the request
};

struct DownloadServerAction {
  int status = 0;                                            // answer this status with an empty body
  bool close_without_answer = false;                         // hang up at once
  std::optional<uint64_t> drop_after;                        // hang up after this many body bytes
  bool stall_after_head = false;                             // send the head, then nothing
  uint64_t rate = 0;                                         // bytes per second for this body; 0 = the server's
  std::optional<uint64_t> pause_after;                       // stop after this many body bytes...
  int pause_ms = 0;                                          // ...for this long, then go on
  int head_delay_ms = 0;                                     // wait before answering
  bool ignore_range = false;                                 // 200 with the whole file
  int64_t shift_range = 0;                                   // serve and label a range moved by this many bytes
  std::optional<std::string> total_label;                    // written as the Content-Range total
  std::optional<std::string> redirect;                       // 302 to this location
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
};

struct DownloadServerOptions {
  std::shared_ptr<const std::string> body;
  uint64_t rate_per_connection = 0;  // bytes per second; 0 = unlimited
  bool accept_ranges = true;         // honour Range and announce it
  bool send_content_length = true;
  std::optional<std::string> content_disposition;
  uint16_t port = 0;  // 0 = any free port
};

class DownloadServer {
 public:
  using Script = std::function<DownloadServerAction(const DownloadServerRequest&)>;

  explicit DownloadServer(DownloadServerOptions options, Script script = nullptr);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/file.bin") const;
  std::vector<DownloadServerRequest> requests();
  int max_concurrent() const { return max_concurrent_.load(); }
  // While held, a body stops once `after` of its bytes are sent and waits
  // for release(): a transfer started under the hold cannot end before the
  // test lets it. Bodies no longer than `after` are served whole.
  void hold(uint64_t after);
  void release();
  int held();  // bodies waiting at the hold now
  void stop();

 private:
  void accept_loop();
  void serve(int fd, int connection);
  bool answer(int fd, const DownloadServerRequest& req);
  bool send_body(int fd, const std::string& data, uint64_t from, uint64_t count, const DownloadServerAction& a);
  bool wait_at_hold(uint64_t sent, uint64_t& n);

  DownloadServerOptions options_;
  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::vector<DownloadServerRequest> requests_;
  std::atomic<int> open_{0};
  std::atomic<int> max_concurrent_{0};
  int next_connection_ = 0;
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  std::optional<uint64_t> hold_after_;  // guarded by hold_mu_, as is held_
  int held_ = 0;
};

// Deterministic pseudo-random bytes, so tests and benchmarks can compare hashes.
std::shared_ptr<const std::string> make_test_payload(size_t size, uint32_t seed = 1);
std::string sha256_hex(const std::string& data);

}  // namespace brolt
