// The download stand-in's hold, which browser flows lean on to look at a
// transfer while it runs: it must stop every body at the same byte, let
// short bodies through, give back the rest on release, and not keep stop()
// waiting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testing/servers/download_server.h"
#include "tests/support/child_process.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// One keep-alive connection, read as far as each step needs.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd_); }

  void get(const std::string& range) {
    std::string req = "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!range.empty()) req += "Range: bytes=" + range + "\r\n";
    req += "\r\n";
    ASSERT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  std::string head() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos && fill()) {}
    std::string h = buf_.substr(0, end == std::string::npos ? buf_.size() : end + 4);
    buf_.erase(0, h.size());
    return h;
  }
  std::string body(size_t n) {
    while (buf_.size() < n && fill()) {}
    std::string b = buf_.substr(0, n);
    buf_.erase(0, b.size());
    return b;
  }
  // Bytes already here beyond what was read, without waiting for more.
  size_t waiting() {
    char c[4096];
    ssize_t r;
    while ((r = ::recv(fd_, c, sizeof c, MSG_DONTWAIT)) > 0) buf_.append(c, static_cast<size_t>(r));
    return buf_.size();
  }

 private:
  bool fill() {
    char c[65536];
    ssize_t r = ::recv(fd_, c, sizeof c, 0);
    if (r <= 0) return false;
    buf_.append(c, static_cast<size_t>(r));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

TEST(DownloadServerHold, StopsEveryBodyAtTheHoldAndGivesTheRestOnRelease) {
  DownloadServerOptions o;
  o.body = make_test_payload(1 << 20);
  const std::string& payload = *o.body;
  DownloadServer server(o);
  const size_t at = 100'000;
  server.hold(at);

  Client ranged(server.port()), whole(server.port());
  // Shorter than the hold point: served whole, and the connection goes on.
  ranged.get("0-999");
  EXPECT_NE(ranged.head().find("206"), std::string::npos);
  EXPECT_EQ(ranged.body(1000), payload.substr(0, 1000));

  ranged.get("300000-899999");
  whole.get("");
  ASSERT_TRUE(test::eventually([&] { return server.held() == 2; }, 30s));
  EXPECT_NE(ranged.head().find("Content-Range: bytes 300000-899999/1048576"), std::string::npos);
  EXPECT_NE(whole.head().find("Content-Length: 1048576"), std::string::npos);
  std::string ranged_body = ranged.body(at), whole_body = whole.body(at);
  // Both bodies wait at the hold: not a byte past it has been sent.
  EXPECT_EQ(ranged.waiting(), 0u);
  EXPECT_EQ(whole.waiting(), 0u);

  server.release();
  ranged_body += ranged.body(600'000 - at);
  whole_body += whole.body(payload.size() - at);
  EXPECT_EQ(ranged_body, payload.substr(300'000, 600'000));
  EXPECT_EQ(whole_body, payload);
  EXPECT_EQ(server.held(), 0);

  // A body held at its first byte does not keep the server from stopping.
  server.hold(0);
  Client late(server.port());
  late.get("");
  ASSERT_TRUE(test::eventually([&] { return server.held() == 1; }, 30s));
  server.stop();
  late.head();
  EXPECT_EQ(late.body(1), "");
}

}  // namespace
}  // namespace brolt
