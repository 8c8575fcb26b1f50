// The fallback capture where the kernel programs cannot load: every poll
// reads each TCP socket's byte counters from socket diagnostics, and the
// final counters of sockets closed since then from the kernel's destroy
// notifications. UDP has no such counters and is not seen. A connection
// whose peer is on this machine travels over the loopback interface and is
// not counted.
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/polling_capture.h"
#include "platform/linux/socket_table.h"
#include "platform/traffic_capture.h"

namespace brolt {
namespace {

class SockDiagCapture final : public PollingCapture {
 public:
  SockDiagCapture(int destroy_fd, TrafficSink sink, std::chrono::milliseconds interval)
      : PollingCapture(interval), destroy_fd_(destroy_fd), sink_(std::move(sink)) {}
  ~SockDiagCapture() override { stop(); }

  // Sockets open now were counted before the capture: their bytes so far
  // are not this run's.
  Status take_baseline() {
    auto sockets = dump_tcp_bytes();
    if (!sockets) return fail(sockets.error());
    own_ = own_addresses();
    for (const auto& s : *sockets) known_[s.cookie] = {s.sent, s.received, s.inode, 0, stays_on_machine(s.peer, own_)};
    return {};
  }

 private:
  struct Known {
    uint64_t sent = 0, received = 0, inode = 0;
    int missing = 0;     // polls since the socket was last listed
    bool local = false;  // its peer is on this machine
  };

  void release() override {
    if (destroy_fd_ >= 0) ::close(destroy_fd_);
    destroy_fd_ = -1;
  }

  void read_once(bool) override {
    std::vector<TcpSocketBytes> closed;
    read_destroyed(closed);
    auto open = dump_tcp_bytes();
    if (!open) open = std::vector<TcpSocketBytes>{};

    std::map<uint32_t, std::pair<uint64_t, uint64_t>> per_pid;
    bool rescanned = false;
    auto owner_of = [&](uint64_t inode) -> uint32_t {
      if (inode == 0) return 4;
      auto it = owners_.find(inode);
      if (it == owners_.end() && !rescanned) {
        owners_ = socket_inode_owners();
        rescanned = true;
        it = owners_.find(inode);
      }
      return it == owners_.end() ? 4 : it->second;
    };
    // The machine's addresses as they are now, read once a poll when a
    // socket not seen before needs them.
    bool addresses_read = false;
    auto local = [&](const TcpSocketBytes& s) {
      if (!addresses_read) {
        own_ = own_addresses();
        addresses_read = true;
      }
      return stays_on_machine(s.peer, own_);
    };
    auto account = [&](const TcpSocketBytes& s, bool gone) {
      auto it = known_.find(s.cookie);
      Known before = it == known_.end() ? Known{} : it->second;
      if (it == known_.end()) before.local = local(s);
      uint64_t inode = s.inode ? s.inode : before.inode;
      uint64_t ds = s.sent > before.sent ? s.sent - before.sent : 0;
      uint64_t dr = s.received > before.received ? s.received - before.received : 0;
      if ((ds || dr) && !before.local) {
        auto& sum = per_pid[owner_of(inode)];
        sum.first += ds;
        sum.second += dr;
      }
      if (gone)
        known_.erase(s.cookie);
      else
        known_[s.cookie] = {std::max(s.sent, before.sent), std::max(s.received, before.received), inode, 0,
                            before.local};
    };
    for (const auto& s : closed) account(s, true);
    std::unordered_set<uint64_t> live;
    for (const auto& s : *open) {
      account(s, false);
      live.insert(s.cookie);
    }
    // A socket that left the list may still have its destroy notification
    // on the way: keep its counts a little, so it is not counted from zero.
    for (auto it = known_.begin(); it != known_.end();) {
      if (!live.count(it->first) && ++it->second.missing > 3)
        it = known_.erase(it);
      else
        ++it;
    }

    for (const auto& [pid, sum] : per_pid) {
      if (sum.first) sink_(TrafficEvent{pid, TrafficDirection::Send, sum.first});
      if (sum.second) sink_(TrafficEvent{pid, TrafficDirection::Receive, sum.second});
    }
  }

  void read_destroyed(std::vector<TcpSocketBytes>& out) {
    alignas(nlmsghdr) static thread_local char buf[65536];
    while (destroy_fd_ >= 0) {
      ssize_t n = ::recv(destroy_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) continue;  // some notifications were lost
      if (n <= 0) return;
      parse_tcp_bytes(buf, static_cast<size_t>(n), out);
    }
  }

  int destroy_fd_;
  TrafficSink sink_;
  std::unordered_map<uint64_t, Known> known_;
  std::unordered_map<uint64_t, uint32_t> owners_;
  std::vector<InetAddress> own_;
};

class SockDiagBackend final : public CaptureBackend {
 public:
  explicit SockDiagBackend(std::chrono::milliseconds interval) : interval_(interval) {}
  std::string name() const override { return "TCP socket diagnostics poller"; }

  std::expected<std::unique_ptr<TrafficCapture>, CaptureError> start(TrafficSink sink, CaptureNotice) override {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::unexpected(CaptureError{CaptureErrorKind::Os, errno, "netlink socket"});
    int rcvbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    // Not every kernel sends these (or lets us listen): without them only
    // what a poll sees is counted. They reach a bound socket only: an
    // unbound one has the kernel's own port id and is skipped as the sender.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0)
      for (int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY})
        ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group);
    auto capture = std::make_unique<SockDiagCapture>(fd, std::move(sink), interval_);
    if (auto st = capture->take_baseline(); !st)
      return std::unexpected(CaptureError{CaptureErrorKind::InvalidHandle, 0, st.error()});
    return start_polling(std::move(capture));
  }

 private:
  std::chrono::milliseconds interval_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_sock_diag_capture_backend(std::chrono::milliseconds poll_interval) {
  return std::make_unique<SockDiagBackend>(poll_interval);
}

}  // namespace brolt
