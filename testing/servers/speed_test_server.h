// A loopback stand-in for the public speed-test service: GET /__down?bytes=N
// streams N bytes, POST /__up takes a body. Answers, delays and rates are
// scripted, and every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace brolt::test {

struct SpeedAnswer {
  int status = 200;
  std::chrono::milliseconds delay{0};  // before the answer starts
  // Downloads only: close the connection after this many body bytes.
  std::optional<uint64_t> cut_after;
};

struct SpeedRequest {
  std::string method;
  std::string path;
  std::string query;         // "bytes=1000&t=..." as sent
  std::string user_agent;    // "" when absent
  std::string content_type;  // "" when absent
  bool has_user_agent = false;
  uint64_t body_bytes = 0;      // uploads: bytes received
  bool body_pattern_ok = true;  // uploads: body matched the payload pattern
};

class SpeedTestServer {
 public:
  // Binds host:port (0 picks a free port) and serves on its own threads.
  explicit SpeedTestServer(const std::string& host = "127.0.0.1", int port = 0, size_t threads = 32);
  ~SpeedTestServer();
  SpeedTestServer(const SpeedTestServer&) = delete;
  SpeedTestServer& operator=(const SpeedTestServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  // Download answers: the scripted queue first (one entry per request), then
  // the standing answer. Body pace per response in bytes/s (0: unlimited).
  void script_downloads(std::vector<SpeedAnswer> answers);
  void set_download_answer(SpeedAnswer a);
  void set_download_rate(uint64_t bytes_per_sec);
  // Upload bodies are read at most this fast, per request (0: unlimited).
  void set_upload_rate(uint64_t bytes_per_sec);
  // Upload answers: a function of the body size and the upload's index.
  void set_upload_answer(std::function<SpeedAnswer(uint64_t body_bytes, size_t index)> f);

  std::vector<SpeedRequest> requests() const;
  size_t count(const std::string& path) const;
  void clear_requests();
  // Upload body bytes, of every upload, read in [from, to).
  uint64_t upload_bytes_read_between(std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) const;

  // Blocks until the server is stopped (for the stand-alone program).
  void wait();

 private:
  SpeedAnswer next_download_answer();
  void record(SpeedRequest r);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex mu_;
  std::deque<SpeedAnswer> down_script_;
  SpeedAnswer down_answer_;
  std::atomic<uint64_t> down_rate_{0};
  std::atomic<uint64_t> up_rate_{0};
  std::function<SpeedAnswer(uint64_t, size_t)> up_answer_;
  size_t uploads_ = 0;
  std::vector<SpeedRequest> requests_;
  struct Piece {
    std::chrono::steady_clock::time_point at;
    uint64_t bytes;
  };
  std::vector<Piece> up_pieces_;  // every upload body piece as read
};

}  // namespace brolt::test
