// Loopback stand-ins for the reachability probe's targets: an HTTPS server
// that answers "/" with a status (after a chain of redirects, if asked), and
// a TCP listener that accepts and never says a word, as a middlebox that
// swallows the TLS handshake would.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace brolt::test {

class TestCertificate;

class ProbeTargetServer {
 public:
  // "/" answers `status` with a small body, or with one that never ends;
  // with `redirects` > 0 it first sends the client through that many 302
  // hops on this server.
  ProbeTargetServer(const TestCertificate& certificate, int status, int redirects = 0, bool endless_body = false);
  ~ProbeTargetServer();

  int port() const { return port_; }
  std::string host() const;  // "127.0.0.1:<port>"
  int requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
};

class SilentTcpServer {
 public:
  SilentTcpServer();  // 127.0.0.1, a free port
  ~SilentTcpServer();

  int port() const { return port_; }
  std::string host() const;

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that refuses connections: bound, so nobody else takes it,
// but never listening.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();

  int port() const { return port_; }
  std::string host() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace brolt::test
