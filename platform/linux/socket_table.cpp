/*
 * Lists the kernel's sockets over netlink and ties them to processes through /proc and to this
 * machine through its interface addresses. Both kinds of dump start with request(): dump_one()
 * takes each socket's identity, state and port, while parse_tcp_bytes() takes TCP byte counters
 * and also serves destroy notifications. A reply spans several reads and has to be drained to its
 * end marker before the same descriptor carries the next request. The inode links a socket to its
 * owner, and the cookie identifies the socket itself.
 */
#include "platform/linux/socket_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace brolt {
namespace {

Status request(int fd, uint8_t family, uint8_t protocol, uint8_t ext) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  // All bits set asks for sockets in every state, listening and closing ones included.
  msg.req.idiag_states = ~0u;
  msg.req.idiag_ext = ext;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(fmt::format("sock_diag request: {}", std::strerror(errno)));
  return {};
}

// Appends the sockets of one family and protocol to `out`. Those read before a failure stay there,
// so the caller must discard them.
Status dump_one(int fd, uint8_t family, uint8_t protocol, std::vector<InetSocket>& out) {
  if (auto st = request(fd, family, protocol, 0); !st) return st;

  alignas(nlmsghdr) char buf[32768];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("sock_diag read: {}", std::strerror(errno)));
    }
    // Signed, as NLMSG_NEXT takes each message's aligned length off it and may go below zero at
    // the last one.
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // A protocol the kernel does not offer (no IPv6) has no sockets.
        if (err->error == -ENOENT || err->error == -EINVAL) return {};
        // Netlink carries errors as negative errno values, hence the sign change.
        return fail(fmt::format("sock_diag: {}", std::strerror(-err->error)));
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel gives the cookie as two 32-bit halves, low one first: 5 and 1 make 0x100000005.
      uint64_t cookie = m->id.idiag_cookie[0] | (static_cast<uint64_t>(m->id.idiag_cookie[1]) << 32);
      out.push_back({cookie, m->idiag_inode, protocol, m->idiag_state, ntohs(m->id.idiag_sport)});
    }
  }
}

// Whether a socket in `state` has received its peer's FIN. A closed socket
// is taken to have ended the usual way, with both FINs: one that was reset
// (or whose end was abandoned) was nearly always read before with its
// whole payload, and the capture keeps the highest figure it saw.
bool peer_fin_counted(uint8_t state) {
  // The kernel's state numbers; the header of struct tcp_info has none.
  constexpr uint8_t kTimeWait = 6, kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11;
  return state == kTimeWait || state == kClose || state == kCloseWait || state == kLastAck || state == kClosing;
}

}  // namespace

// Both the end marker and an error message return false, so a caller's read loop stops on either.
// Sockets parsed before that stay in `out`.
bool parse_tcp_bytes(const char* buf, size_t len, std::vector<TcpSocketBytes>& out) {
  int left = static_cast<int>(len);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return false;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    TcpSocketBytes entry;
    entry.cookie = m->id.idiag_cookie[0] | (static_cast<uint64_t>(m->id.idiag_cookie[1]) << 32);
    entry.inode = m->idiag_inode;
    entry.peer.family = m->idiag_family;
    std::memcpy(entry.peer.bytes.data(), m->id.idiag_dst, sizeof m->id.idiag_dst);
    int attr_len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(inet_diag_msg)));
    bool have_info = false;
    for (; RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
      if (a->rta_type != INET_DIAG_INFO) continue;
      size_t n = RTA_PAYLOAD(a);
      // The kernel's tcp_info has grown over time. One that ends before bytes_received lacks a
      // counter needed here, so it is passed over.
      if (n < offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) continue;
      tcp_info info{};
      // Copies no more than both sides have: a longer kernel structure is cut, and fields missing
      // from a shorter one stay zero.
      std::memcpy(&info, RTA_DATA(a), std::min(n, sizeof info));
      // The kernel counts sequence numbers: bytes_acked takes in the SYN of
      // a connection this end opened and its own FIN once acknowledged,
      // bytes_received the peer's FIN. The payload acknowledged is at most
      // what went out once (sent less resent), and all of it once nothing
      // is in flight, when the SYN and FIN only add to bytes_acked; while
      // data is in flight the SYN may still be in the figure.
      entry.sent = info.tcpi_bytes_acked;
      // For 1000 bytes on a closed connection this end opened, bytes_acked is 1002 with SYN and
      // FIN. If 200 were resent, 1200 - 200 = 1000 is the smaller figure and is taken. The length
      // check comes first because a missing field would read as zero and wipe out the count.
      if (n >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof(uint64_t) &&
          info.tcpi_bytes_sent >= info.tcpi_bytes_retrans)
        entry.sent = std::min<uint64_t>(entry.sent, info.tcpi_bytes_sent - info.tcpi_bytes_retrans);
      entry.received = info.tcpi_bytes_received;
      // Takes off the peer's FIN: 501 becomes 500. The test for zero keeps the unsigned counter
      // from wrapping.
      if (entry.received > 0 && peer_fin_counted(m->idiag_state)) entry.received -= 1;
      have_info = true;
    }
    // A socket without usable counters is left out, not reported with zeros.
    if (have_info) out.push_back(entry);
  }
  return true;
}

// On failure the list is empty, and stays_on_machine() then recognises only loopback and
// unspecified addresses.
std::vector<InetAddress> own_addresses() {
  std::vector<InetAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Some interfaces are listed without an address.
    if (!i->ifa_addr) continue;
    InetAddress a;
    a.family = static_cast<uint8_t>(i->ifa_addr->sa_family);
    if (a.family == AF_INET)
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    else if (a.family == AF_INET6)
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    else
      continue;
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

bool stays_on_machine(const InetAddress& peer, const std::vector<InetAddress>& own) {
  InetAddress a = peer;
  // An IPv6 socket talking to an IPv4 peer sees it as ::ffff:a.b.c.d.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family == AF_INET6 && std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    a.family = AF_INET;
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
  }
  if (a.family == AF_INET) {
    // Equality compares all sixteen bytes, so the twelve that IPv4 does not use must be zero, as
    // they are in own_addresses().
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    if (a.bytes[0] == 127) return true;
    if (a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0) return true;
  } else if (a.family == AF_INET6) {
    static constexpr std::array<uint8_t, 16> kAny{}, kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (a.bytes == kAny || a.bytes == kLoopback) return true;
  } else {
    return false;
  }
  return std::find(own.begin(), own.end(), a) != own.end();
}

// Runs the IPv4 dump to its end and then the IPv6 one on the same descriptor. A failed request or
// read discards what was gathered.
Result<std::vector<TcpSocketBytes>> dump_tcp_bytes() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(fmt::format("sock_diag socket: {}", std::strerror(errno)));
  std::vector<TcpSocketBytes> out;
  // Kept off the stack because of its size, and one per thread so that parallel calls do not
  // overwrite each other.
  alignas(nlmsghdr) static thread_local char buf[65536];
  for (uint8_t family : {AF_INET, AF_INET6}) {
    // Attribute number N is asked for with bit N - 1; INET_DIAG_INFO is 2, so the mask is 2.
    if (auto st = request(fd, family, IPPROTO_TCP, 1 << (INET_DIAG_INFO - 1)); !st) {
      ::close(fd);
      return fail(st.error());
    }
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first, as close() may change errno.
        int err = errno;
        ::close(fd);
        return fail(fmt::format("sock_diag read: {}", std::strerror(err)));
      }
      if (!parse_tcp_bytes(buf, static_cast<size_t>(n), out)) break;
    }
  }
  ::close(fd);
  return out;
}

Result<std::vector<InetSocket>> dump_inet_sockets() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return fail(fmt::format("sock_diag socket: {}", std::strerror(errno)));
  std::vector<InetSocket> out;
  Status st;
  for (uint8_t family : {AF_INET, AF_INET6})
    for (uint8_t proto : {IPPROTO_TCP, IPPROTO_UDP})
      if (st = dump_one(fd, family, proto, out); !st) break;
  ::close(fd);
  if (!st) return fail(st.error());
  return out;
}

// Failing to list the caller's own namespace fails the call, while the others are added as far as
// they can be entered.
Result<std::vector<InetSocket>> dump_inet_sockets_all_namespaces() {
  auto ns_inode = [](const std::string& path) -> uint64_t {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const uint64_t own = ns_inode("/proc/self/ns/net");
  auto sockets = dump_inet_sockets();
  if (!sockets) return sockets;
  for (auto& s : *sockets) s.netns = own;

  // One process per other namespace.
  std::map<uint64_t, std::string> others;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* p = ::readdir(proc)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(p->d_name, &end, 10);
      // Keeps only names that are numbers throughout, which are the processes; "self" stops at its
      // first letter.
      if (*end != '\0' || pid == 0) continue;
      std::string path = fmt::format("/proc/{}/ns/net", pid);
      uint64_t ns = ns_inode(path);
      // emplace() keeps the first path for an inode, so a namespace shared by many processes is
      // dumped once.
      if (ns != 0 && ns != own) others.emplace(ns, path);
    }
    ::closedir(proc);
  }

  for (const auto& [ns, path] : others) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended since the scan.
    if (fd < 0) continue;
    // A thread of its own enters the namespace, so the caller's stays put.
    Result<std::vector<InetSocket>> found = fail("not entered");
    // setns() moves only the thread that calls it. Joining at once keeps the captured references
    // valid and finishes `found` before it is read.
    std::thread([&] {
      if (::setns(fd, CLONE_NEWNET) == 0) found = dump_inet_sockets();
    }).join();
    ::close(fd);
    if (!found) continue;
    for (auto& s : *found) {
      s.netns = ns;
      sockets->push_back(s);
    }
  }
  return sockets;
}

std::unordered_map<uint64_t, uint32_t> socket_inode_owners() {
  std::unordered_map<uint64_t, uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (dirent* p = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(p->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    std::string fd_dir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_dir.c_str());
    // A process that has ended, or whose descriptors may not be read, adds nothing, so its sockets
    // can be absent from the map.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      // "socket:[" and "]" alone take nine characters, so a shorter link holds no inode; this also
      // catches the -1 of a failed read.
      if (n <= 9) continue;
      target[n] = '\0';
      std::string_view link(target, static_cast<size_t>(n));
      uint64_t inode = 0;
      // In "socket:[48213]" the digits run from position 8 up to the bracket, and parsing must
      // stop exactly there. When several processes hold the socket, emplace() keeps the first one
      // found.
      if (link.starts_with("socket:[") && link.ends_with(']') &&
          std::from_chars(link.data() + 8, link.data() + link.size() - 1, inode).ptr == link.data() + link.size() - 1)
        owners.emplace(inode, static_cast<uint32_t>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace brolt
