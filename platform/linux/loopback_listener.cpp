#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brolt {

std::unique_ptr<LoopbackListener> LoopbackListener::bind_first_free(uint16_t first, uint16_t last,
                                                                    const std::vector<uint16_t>& skip) {
  for (uint32_t port = first; port <= last; port++) {
    if (std::find(skip.begin(), skip.end(), port) != skip.end()) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    // SO_REUSEADDR only: a shared port would defeat the first-free-port scan.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 64) == 0) {
      return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, static_cast<uint16_t>(port)));
    }
    ::close(fd);
  }
  return nullptr;
}

LoopbackListener::~LoopbackListener() {
  shut_down();
  ::close(fd_);
}

void LoopbackListener::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

std::optional<LoopbackConnection> LoopbackListener::accept(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return std::nullopt;
  return LoopbackConnection{conn, loopback_peer_uid(conn)};
}

namespace {

// The socket's remote address is `v4`; an IPv6 socket (a client that dialled
// ::ffff:127.0.0.1) reports it in its mapped form.
bool remote_is(const inet_diag_msg& m, uint32_t v4) {
  if (m.idiag_family == AF_INET) return m.id.idiag_dst[0] == v4;
  return m.id.idiag_dst[0] == 0 && m.id.idiag_dst[1] == 0 && m.id.idiag_dst[2] == htonl(0xFFFF) &&
         m.id.idiag_dst[3] == v4;
}

}  // namespace

std::optional<uint32_t> loopback_peer_uid(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET) {
    return std::nullopt;
  }
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;

  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  // One socket asked for by its four-tuple, seen from the peer's side: its
  // local end is our peer, its remote end is us.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = self.sin_port;
  msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint32_t> uid;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do { n = ::recv(nl, buf, sizeof buf, 0); } while (n < 0 && errno == EINTR);
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // Only a socket a process still holds (a closed or reset end keeps no
      // inode, and its time-wait remnant reports uid 0), connected to us;
      // never a listener that happens to sit on the peer's address.
      bool ours = m->id.idiag_dport == self.sin_port && m->id.idiag_sport == peer.sin_port &&
                  remote_is(*m, self.sin_addr.s_addr) && m->idiag_state != TCP_LISTEN;
      if (ours && m->idiag_inode != 0) uid = m->idiag_uid;
      break;
    }
  }
  ::close(nl);
  return uid;
}

}  // namespace brolt
