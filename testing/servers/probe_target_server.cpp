/*
 * Provides loopback endpoints that each fail or succeed in one fixed way: a TLS server with a
 * chosen answer, a listener that stays silent and a port that refuses. The first two run a thread
 * that their destructor wakes and joins; the last needs only a bound socket. Ports are picked by
 * the kernel and read back for host().
 */
#include "testing/servers/probe_target_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/servers/test_certificate.h"

namespace brolt::test {
namespace {

// Binds without listening, so the port is reserved while connections to it are refused.
// SilentTcpServer adds the listen call; ClosedTcpPort leaves the socket as it is. The caller owns
// the descriptor.
int bound_loopback_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

int local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

ProbeTargetServer::ProbeTargetServer(const TestCertificate& certificate, int status, int redirects, bool endless_body)
    : server_(std::make_unique<httplib::SSLServer>(certificate.cert(), certificate.key())) {
  if (!server_->is_valid()) throw std::runtime_error("TLS test server");
  // "/" counts as hop 0 and "/hop2" as hop 2. With redirects 2 the client goes from "/" to "/hop1"
  // to "/hop2", which gives the final status, and requests_ ends at 3. The settings are captured
  // by value because the handler outlives the constructor's arguments.
  server_->Get(R"(/(hop(\d+))?)", [=, this](const httplib::Request& req, httplib::Response& res) {
    requests_++;
    int hop = req.matches[2].length() ? std::stoi(req.matches[2].str()) : 0;
    if (hop < redirects) {
      res.status = 302;
      res.set_header("Location", "/hop" + std::to_string(hop + 1));
      return;
    }
    res.status = status;
    if (!endless_body) {
      res.set_content("probe target answer", "text/plain");
      return;
    }
    res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, 'x');
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Returning false ends the endless body, either on shutdown or when the client has gone.
      return !stopping_ && sink.write(chunk.data(), chunk.size());
    });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("TLS test server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ProbeTargetServer::~ProbeTargetServer() {
  // Set before stop(), so that an endless body ends and its handler does not keep the join below
  // waiting.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ProbeTargetServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

SilentTcpServer::SilentTcpServer() {
  listen_fd_ = bound_loopback_socket();
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("listen");
  port_ = local_port(listen_fd_);
  thread_ = std::thread([this] {
    std::vector<int> held;  // accepted, kept open, never written to
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without a timeout; the byte the destructor writes to the pipe is what ends the loop.
    while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Keeping the descriptor open leaves the client connected with no answer, rather than
        // seeing a close.
        if (c >= 0) held.push_back(c);
      }
    }
    for (int c : held) ::close(c);
  });
}

SilentTcpServer::~SilentTcpServer() {
  (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SilentTcpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

// fd_ is declared before port_ and so is initialised first, which local_port(fd_) relies on.
ClosedTcpPort::ClosedTcpPort() : fd_(bound_loopback_socket()), port_(local_port(fd_)) {}

ClosedTcpPort::~ClosedTcpPort() { ::close(fd_); }

std::string ClosedTcpPort::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace brolt::test
