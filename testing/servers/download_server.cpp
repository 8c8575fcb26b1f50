/*
 * Runs one acceptor thread and one thread per connection, which reads a request head, logs it,
 * asks the script for an action and writes the answer, then reads on. A false result from send_all
 * or send_body goes up through answer to serve and ends the connection. mu_ guards the request
 * log, the open sockets and the thread list; hold_mu_ guards only the hold, so a body waiting
 * there does not block logging. Sleeping loops poll stopping_ and blocked socket calls are woken
 * by shutdown, which lets stop() join the threads.
 */
#include "testing/servers/download_server.h"
#include "common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace brolt {

std::shared_ptr<const std::string> make_test_payload(size_t size, uint32_t seed) {
  auto s = std::make_shared<std::string>(size, '\0');
  // The state must not be zero, since xorshift would then yield zeros forever. A 32-bit seed
  // cannot cancel the constant's upper half, so no seed leads there.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Each state gives eight bytes, lowest first by shifting, so the payload is the same on any
    // byte order. With size 10 the second round writes only two bytes.
    for (size_t k = 0; k < 8 && i + k < size; k++) (*s)[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

DownloadServer::DownloadServer(DownloadServerOptions options, Script script)
    : options_(std::move(options)), script_(std::move(script)) {
  // answer() dereferences the body without a check, so a null one becomes an empty file here.
  if (!options_.body) options_.body = std::make_shared<std::string>();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("download server: cannot listen");
  }
  // With options_.port 0 the kernel picks the port at bind, so the real number has to be read back
  // before url() can use it.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the new thread uses listen_fd_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

DownloadServer::~DownloadServer() { stop(); }

std::string DownloadServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<DownloadServerRequest> DownloadServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void DownloadServer::hold(uint64_t after) {
  std::lock_guard lock(hold_mu_);
  hold_after_ = after;
  // Waiters are woken here too: a hold moved from 1000 to 5000 lets a body waiting at 1000 go on
  // to 5000.
  hold_cv_.notify_all();
}

void DownloadServer::release() {
  std::lock_guard lock(hold_mu_);
  hold_after_.reset();
  hold_cv_.notify_all();
}

int DownloadServer::held() {
  std::lock_guard lock(hold_mu_);
  return held_;
}

void DownloadServer::stop() {
  // A later call, such as the destructor's after an explicit stop(), returns here, so the sockets
  // and threads are dealt with once.
  if (stopping_.exchange(true)) return;
  {
    // Under the lock, so a body about to wait at the hold sees stopping_.
    std::lock_guard lock(hold_mu_);
    hold_cv_.notify_all();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joining the acceptor first means that no connection can be added after the list is swapped out
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Only shut down, not closed: this wakes a thread blocked in recv or send, and serve() still
    // owns the descriptor and closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // Joined without mu_, which each serve() needs on its way out; holding it here would deadlock.
  for (auto& t : threads) t.join();
}

void DownloadServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stopping_ even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    // The socket and its thread are recorded under one lock, so stop() finds both or neither.
    open_fds_.push_back(fd);
    int n = next_connection_++;
    connections_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

static bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would kill the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns the first matching header with outer spaces trimmed, or "" when there is none.
// lower_name must be given in lower case, as only the name from the request is lowered. The first
// step past "\r\n" skips the request line.
static std::string header_value(const std::string& head, const std::string& lower_name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = ascii_lower(line.substr(0, colon));
    if (name != lower_name) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.pop_back();
    return v;
  }
  return {};
}

void DownloadServer::serve(int fd, int connection) {
  int now_open = ++open_;
  int seen = max_concurrent_.load();
  // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
  // another thread has stored a value at least as high.
  while (now_open > seen && !max_concurrent_.compare_exchange_weak(seen, now_open)) {}
  std::string buf;
  char chunk[8192];
  while (!stopping_) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
      if (r <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(r));
    }
    {
      // The head keeps the "\r\n" of its last header line. Bytes after the blank line stay in buf,
      // so a request sent early is read on the next round without another recv.
      std::string head = buf.substr(0, head_end + 2);
      buf.erase(0, head_end + 4);
      DownloadServerRequest req;
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      req.method = head.substr(0, sp1);
      req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      req.range = header_value(head, "range");
      req.referer = header_value(head, "referer");
      req.has_referer = head.find("\r\nReferer:") != std::string::npos;
      req.connection = connection;
      req.concurrent = open_.load();
      {
        // Size and append share one lock, so index is the position in requests_. Logging comes
        // before the answer, so requests() shows even those delayed or dropped.
        std::lock_guard lock(mu_);
        req.index = static_cast<int>(requests_.size());
        requests_.push_back(req);
      }
      if (!answer(fd, req)) break;
    }
  }
done : {
  // The descriptor leaves the list before it is closed; otherwise stop() could shut down an
  // unrelated socket that had been given the same number.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}
  ::close(fd);
  --open_;
}

// Applies the action in a fixed order: delay, hang up, redirect, bare status, then the body, so a
// redirect wins over a status. Returns whether the connection may carry another request.
bool DownloadServer::answer(int fd, const DownloadServerRequest& req) {
  DownloadServerAction a = script_ ? script_(req) : DownloadServerAction{};
  if (a.head_delay_ms > 0) {
    // Slept in 10 ms slices so that stop() need not wait out a long delay.
    for (int waited = 0; waited < a.head_delay_ms && !stopping_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (a.close_without_answer) return false;
  auto status_line = [](int code) {
    switch (code) {
      case 200: return std::string("HTTP/1.1 200 OK\r\n");
      case 206: return std::string("HTTP/1.1 206 Partial Content\r\n");
      case 302: return std::string("HTTP/1.1 302 Found\r\n");
      default: return "HTTP/1.1 " + std::to_string(code) + " Status\r\n";
    }
  };
  std::string extra;
  for (auto& [k, v] : a.headers) extra += k + ": " + v + "\r\n";
  if (a.redirect) {
    std::string h = status_line(302) + "Location: " + *a.redirect + "\r\nContent-Length: 0\r\n" + extra + "\r\n";
    return send_all(fd, h.data(), h.size());
  }
  if (a.status) {
    std::string h = status_line(a.status) + "Content-Length: 0\r\n" + extra + "\r\n";
    return send_all(fd, h.data(), h.size());
  }
  const std::string& body = *options_.body;
  uint64_t size = body.size();
  uint64_t from = 0, count = size;
  int code = 200;
  std::string h;
  if (options_.accept_ranges && !a.ignore_range && req.range.starts_with("bytes=")) {
    std::string def = req.range.substr(6);
    auto dash = def.find('-');
    uint64_t first = std::stoull(def.substr(0, dash));
    // "bytes=500-" has nothing after the dash and runs to the last byte. For an empty body size -
    // 1 wraps round, but first >= size then gives 416.
    uint64_t last = dash + 1 < def.size() ? std::stoull(def.substr(dash + 1)) : size - 1;
    if (last >= size) last = size - 1;
    if (first >= size || first > last) {
      h = status_line(416) + "Content-Range: bytes */" + std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n";
      return send_all(fd, h.data(), h.size());
    }
    // Signed, so that a negative shift past the start is clamped to 0. With size 1000,
    // "bytes=100-199" and a shift of 10, from is 110, count is 100 and the label reads 110-209.
    int64_t shifted = static_cast<int64_t>(first) + a.shift_range;
    if (shifted < 0) shifted = 0;
    from = static_cast<uint64_t>(shifted);
    count = std::min(last - first + 1, size - from);
    code = 206;
    h = status_line(206) + "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(from + count - 1) +
        "/" + a.total_label.value_or(std::to_string(size)) + "\r\n";
  } else {
    h = status_line(200);
  }
  if (options_.accept_ranges) h += "Accept-Ranges: bytes\r\n";
  if (options_.send_content_length) h += "Content-Length: " + std::to_string(count) + "\r\n";
  if (options_.content_disposition) h += "Content-Disposition: " + *options_.content_disposition + "\r\n";
  // Without a length the client can tell the end of the body only by the close, so this goes with
  // the false that answer() returns after such a body.
  if (!options_.send_content_length) h += "Connection: close\r\n";
  h += extra + "\r\n";
  (void)code;
  if (!send_all(fd, h.data(), h.size())) return false;
  if (req.method == "HEAD") return true;
  if (a.stall_after_head) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }
  if (!send_body(fd, body, from, count, a)) return false;
  return options_.send_content_length;
}

bool DownloadServer::send_body(int fd, const std::string& data, uint64_t from, uint64_t count,
                               const DownloadServerAction& a) {
  using clock = std::chrono::steady_clock;
  // A rate in the action wins over the server's.
  const uint64_t rate = a.rate ? a.rate : options_.rate_per_connection;
  auto start = clock::now();
  uint64_t sent = 0;
  uint64_t limit = a.drop_after ? std::min(*a.drop_after, count) : count;
  // About a twentieth of a second of data, kept between 1024 and 16384 bytes: 100000 bytes per
  // second gives 5000, 10000 gives 1024. Small pieces keep a limited transfer even; an unlimited
  // one uses large writes.
  const uint64_t piece = rate ? std::min<uint64_t>(16384, std::max<uint64_t>(rate / 20, 1024)) : 262144;
  // After a wait the rate goes on from the bytes sent, with no burst to catch up.
  auto resume = [&] {
    // Start is moved back to when the bytes so far would have begun at this rate: with 50000 sent
    // at 100000 per second, half a second ago.
    start = clock::now() - std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                               rate ? static_cast<double>(sent) / static_cast<double>(rate) : 0.0));
  };
  bool paused = false;
  while (sent < limit && !stopping_) {
    if (a.pause_after && !paused && sent >= *a.pause_after) {
      paused = true;
      for (int waited = 0; waited < a.pause_ms && !stopping_; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      resume();
    }
    uint64_t n = std::min(piece, limit - sent);
    // Shortens the write so that the pause falls on the exact byte: with pause_after 6000 and 5000
    // sent, a 5000-byte piece becomes 1000.
    if (a.pause_after && !paused && sent < *a.pause_after) n = std::min(n, *a.pause_after - sent);
    if (wait_at_hold(sent, n)) {
      resume();
      // Goes round again without sending, because the server may be stopping or a new hold may be
      // set by now.
      continue;
    }
    if (!send_all(fd, data.data() + from + sent, n)) return false;
    sent += n;
    if (rate) {
      auto due = start + std::chrono::duration_cast<clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(rate)));
      // Sleeps to a deadline counted from start, so time spent in send is not added to the wait.
      std::this_thread::sleep_until(due);
    }
  }
  // drop_after gives false even when it exceeds the body and everything was sent, so the
  // connection still closes.
  return !a.drop_after && sent == count;
}

// Cuts the next write `n` short of the hold point; at the point, waits until
// the hold is released, moved past it or the server stops. True when it waited.
bool DownloadServer::wait_at_hold(uint64_t sent, uint64_t& n) {
  std::unique_lock lock(hold_mu_);
  if (!hold_after_ || stopping_) return false;
  if (sent < *hold_after_) {
    // With the hold at 10000, 8192 sent and n at 4096, n becomes 1808 and the next call waits.
    n = std::min(n, *hold_after_ - sent);
    return false;
  }
  ++held_;
  // The wait gives up hold_mu_, so hold(), release() and held() work meanwhile. A hold moved to or
  // below sent keeps the body waiting.
  hold_cv_.wait(lock, [&] { return !hold_after_ || *hold_after_ > sent || stopping_; });
  --held_;
  return true;
}

}  // namespace brolt
