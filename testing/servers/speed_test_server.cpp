/*
 * Streams downloads of a requested size and consumes uploads over HTTP, with status, delay, pace
 * and truncation set by the caller. A download is logged before its answer starts, an upload once
 * its body has been read. Handlers run on the server's pool threads, so mu_ guards the scripts and
 * logs, while the two rates are atomics. A request reads its rate once, so a later change affects
 * only later requests.
 */
#include "testing/servers/speed_test_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace brolt::test {

namespace {

// Largest slice written per provider call, and so the step of the pacing: at 131072 bytes/s a full
// slice falls due every 0.5 s.
constexpr size_t kPiece = 64 * 1024;

// One shared block of 'x' bytes, built on first use. Every slice is written from its start, so a
// write must not exceed kPiece.
const char* zero_block() {
  static const std::vector<char> block(kPiece, 'x');
  return block.data();
}

// Cut from the raw target so that the text stays as sent, undecoded: "/__down?bytes=1000&t=5"
// gives "bytes=1000&t=5", and no '?' gives "".
std::string query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

SpeedRequest describe(const httplib::Request& req) {
  SpeedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.query = query_of(req);
  // Kept apart from the value, which is "" both for an absent header and for an empty one.
  r.has_user_agent = req.has_header("User-Agent");
  r.user_agent = req.get_header_value("User-Agent");
  r.content_type = req.get_header_value("Content-Type");
  return r;
}

}  // namespace

SpeedTestServer::SpeedTestServer(const std::string& host, int port, size_t threads)
    : server_(std::make_unique<httplib::Server>()), host_(host) {
  // A handler that sleeps for a delay or a rate holds its pool thread, so `threads` bounds how
  // many slow transfers run side by side.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_max_count(1000);
  // Small answers must not wait on the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(64 * 1024 * 1024);

  server_->Get("/__down", [this](const httplib::Request& req, httplib::Response& res) {
    record(describe(req));
    SpeedAnswer a = next_download_answer();
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    uint64_t size = 0;
    try {
      // A missing or non-numeric value makes stoull throw and ends as size 0.
      size = std::stoull(req.get_param_value("bytes"));
    } catch (const std::exception&) { size = 0; }
    // An error answer has used up its script entry, but ignores the size, the rate and cut_after.
    if (a.status < 200 || a.status >= 300) {
      res.set_content("error answer", "text/plain");
      return;
    }
    uint64_t rate = down_rate_.load();
    auto started = std::chrono::steady_clock::now();
    std::optional<uint64_t> cut = a.cut_after;
    // The provider runs after this handler has returned, hence the captures by value. The full
    // size is announced even when a cut will end the body early.
    res.set_content_provider(
        size, "application/octet-stream", [size, rate, started, cut](size_t offset, size_t, httplib::DataSink& sink) {
          if (cut && offset >= *cut) return false;  // drops the connection mid-body
          size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, size - offset));
          // Trims the last slice to end exactly at the cut: with size 200000 and cut 100000 the
          // slices are 65536 and 34464 bytes, and the next call returns false.
          if (cut) n = static_cast<size_t>(std::min<uint64_t>(n, *cut - offset));
          if (rate > 0) {
            // Due times come from the total offset, not from the previous slice, so a late slice
            // does not shift the later ones.
            auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(offset) / rate));
            std::this_thread::sleep_until(due);
          }
          return sink.write(zero_block(), n);
        });
  });

  // "/" stands for a fallback upload sink, whose URL has no path.
  auto upload = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    SpeedRequest r = describe(req);
    uint64_t received = 0;
    bool pattern_ok = true;
    const uint64_t rate = up_rate_.load();
    const auto started = std::chrono::steady_clock::now();
    // The expected byte at body offset k is (31 * k + 17) % 256: 17, 48, 79, and 9 at k = 8.
    // Adding `received` carries the pattern across pieces; after one mismatch the check stops, and
    // an empty body passes.
    reader([&](const char* data, size_t len) {
      for (size_t i = 0; i < len && pattern_ok; ++i)
        pattern_ok = static_cast<uint8_t>(data[i]) == static_cast<uint8_t>((31 * (received + i) + 17) % 256);
      received += len;
      {
        std::lock_guard lock(mu_);
        up_pieces_.push_back({std::chrono::steady_clock::now(), len});
      }
      // Sleeping inside the reader postpones the next read, which slows the sender: at 1000
      // bytes/s, 500 bytes received hold the next read until 0.5 s after the start.
      if (rate > 0)
        std::this_thread::sleep_until(started +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(static_cast<double>(received) / rate)));
      return true;
    });
    r.body_bytes = received;
    r.body_pattern_ok = pattern_ok;
    SpeedAnswer a;
    {
      std::lock_guard lock(mu_);
      size_t index = uploads_++;
      // Runs with mu_ held, so the function must not call back into methods that lock it, such as
      // requests(). The index starts at 0 and follows the order in which bodies finish.
      if (up_answer_) a = up_answer_(received, index);
    }
    // Recorded before the delay and the answer, so a client that has its answer finds the upload
    // in requests().
    record(r);
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.status = a.status;
    res.set_content("{}", "application/json");
  };
  server_->Post("/__up", upload);
  server_->Post("/", upload);

  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("speed-test server could not bind " + host);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SpeedTestServer::~SpeedTestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string SpeedTestServer::base_url() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + host + ":" + std::to_string(port_);
}

// Replaces whatever is left of an earlier script instead of adding to it.
void SpeedTestServer::script_downloads(std::vector<SpeedAnswer> answers) {
  std::lock_guard lock(mu_);
  down_script_.assign(answers.begin(), answers.end());
}

void SpeedTestServer::set_download_answer(SpeedAnswer a) {
  std::lock_guard lock(mu_);
  down_answer_ = a;
}

void SpeedTestServer::set_download_rate(uint64_t bytes_per_sec) { down_rate_.store(bytes_per_sec); }

void SpeedTestServer::set_upload_rate(uint64_t bytes_per_sec) { up_rate_.store(bytes_per_sec); }

void SpeedTestServer::set_upload_answer(std::function<SpeedAnswer(uint64_t, size_t)> f) {
  std::lock_guard lock(mu_);
  up_answer_ = std::move(f);
}

SpeedAnswer SpeedTestServer::next_download_answer() {
  std::lock_guard lock(mu_);
  if (!down_script_.empty()) {
    SpeedAnswer a = down_script_.front();
    down_script_.pop_front();
    return a;
  }
  return down_answer_;
}

void SpeedTestServer::record(SpeedRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

std::vector<SpeedRequest> SpeedTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t SpeedTestServer::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  return std::count_if(requests_.begin(), requests_.end(), [&](const SpeedRequest& r) { return r.path == path; });
}

// Leaves the scripts and the upload index alone: the next upload continues the count.
void SpeedTestServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  up_pieces_.clear();
}

// The end is exclusive, so adjacent windows never count a piece twice.
uint64_t SpeedTestServer::upload_bytes_read_between(std::chrono::steady_clock::time_point from,
                                                    std::chrono::steady_clock::time_point to) const {
  std::lock_guard lock(mu_);
  uint64_t sum = 0;
  for (const auto& [at, len] : up_pieces_)
    if (at >= from && at < to) sum += len;
  return sum;
}

// Joins the listening thread, after which the destructor finds nothing left to join.
void SpeedTestServer::wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace brolt::test
