// How the optimizer reads this system's network settings: sysctl files
// under /proc/sys, the adapter's files in sysfs, and one ICMP echo for the
// path MTU.
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/files.h"
#include "common/text.h"
#include "platform/network_readings.h"

namespace brolt {
namespace {

// Nothing when the file cannot be read; an empty file gives an empty string, which callers must
// handle apart.
std::optional<std::string> read_setting(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return trim_white_space(*text);
}

// Adds big-endian 16-bit words, folds the carries back in and inverts. For FF FF 00 02 the sum
// 0x10001 folds to 0x0002 and gives 0xFFFD. An odd last byte counts as the high half of a word.
uint16_t icmp_checksum(const unsigned char* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Closes the socket on each return path of the echo probe. Copying is deleted, since two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// The first "EEE status:" line decides. "EEE status: enabled - active" gives true; text such as
// "not supported" gives nothing, as does output without the line.
std::optional<bool> parse_ethtool_eee(std::string_view out) {
  for (auto line : lines_of(out)) {
    size_t at = line.find("EEE status:");
    if (at == std::string_view::npos) continue;
    std::string v = ascii_lower(trim_white_space(line.substr(at + 11)));
    if (v.starts_with("enabled")) return true;
    if (v.starts_with("disabled")) return false;
    return std::nullopt;
  }
  return std::nullopt;
}

// Skips commas and zeros: "00000000,00000000" is unset, "0,0000000f" is set by its f.
bool cpu_mask_is_set(std::string_view mask) {
  return std::any_of(mask.begin(), mask.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) && c != '0'; });
}

std::string linux_autotuning_level(const LinuxNetPaths& paths) {
  auto v = read_setting(paths.proc_sys / "net/ipv4/tcp_moderate_rcvbuf");
  return v && *v == "0" ? "disabled" : "normal";
}

std::string linux_congestion_provider(const LinuxNetPaths& paths) {
  auto v = read_setting(paths.proc_sys / "net/ipv4/tcp_congestion_control");
  if (!v || v->empty()) return "default";
  return provider_from_linux_congestion(ascii_lower(*v));
}

bool linux_ecn_enabled(const LinuxNetPaths& paths) {
  auto v = read_setting(paths.proc_sys / "net/ipv4/tcp_ecn");
  return v && *v == "1";
}

std::uint32_t linux_adapter_mtu(const LinuxNetPaths& paths, const std::optional<std::string>& adapter) {
  if (!adapter || !is_interface_name(*adapter)) return kDefaultMtu;
  auto v = read_setting(paths.sys_class_net / *adapter / "mtu");
  if (!v) return kDefaultMtu;
  return parse_u32(*v).value_or(kDefaultMtu);
}

// Answers true when the state cannot be read. Several queues count as spreading by themselves, so
// the mask matters for a lone queue alone, the same split receive_spreading() makes.
bool linux_rss_enabled(const LinuxNetPaths& paths, const std::optional<std::string>& adapter) {
  if (!adapter || !is_interface_name(*adapter)) return true;
  const std::vector<fs::path> queues = linux_receive_queues(paths, *adapter);
  if (queues.empty()) return true;
  if (queues.size() > 1) return true;
  auto mask = read_setting(queues.front() / "rps_cpus");
  return mask ? cpu_mask_is_set(*mask) : true;
}

// Sends one echo that must not be fragmented and waits up to wait_ms. `reply` means it came back,
// `frag_needed` that it was too large for the path, and neither that nothing could be learned: bad
// address, no socket or silence.
EchoOutcome icmp_echo_dont_fragment(const std::string& ipv4, std::size_t payload, int wait_ms) {
  EchoOutcome outcome;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return outcome;

  // An unprivileged ping socket where the system allows one, else a raw one.
  bool raw = false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return outcome;
  Fd sock(fd);
  // IP_PMTUDISC_DO sets the don't-fragment bit; IP_RECVERR queues ICMP errors on the socket, where
  // the loop reads them after POLLERR.
  int pmtu = IP_PMTUDISC_DO, on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);

  const uint16_t id = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(&outcome));
  const uint16_t seq = 1;
  std::vector<unsigned char> packet(sizeof(icmphdr) + payload, 0x5A);
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.id = htons(id);
  header.un.echo.sequence = htons(seq);
  std::memcpy(packet.data(), &header, sizeof header);
  // Summed while the checksum field is still zero, then stored high byte first.
  uint16_t sum = icmp_checksum(packet.data(), packet.size());
  packet[2] = static_cast<unsigned char>(sum >> 8);
  packet[3] = static_cast<unsigned char>(sum & 0xFF);

  if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    // The kernel already knows a smaller MTU, from the link or an earlier error, and refuses the
    // packet unsent.
    outcome.frag_needed = errno == EMSGSIZE;
    return outcome;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::vector<unsigned char> buf(packet.size() + 512);
  for (;;) {
    // Recomputed each turn, so unrelated packets cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return outcome;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return outcome;
    if (p.revents & POLLERR) {
      // The path answered with an error for our packet.
      char control[512];
      msghdr msg{};
      iovec iov{buf.data(), buf.size()};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
          auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(c));
          if (ee->ee_errno == EMSGSIZE || (ee->ee_origin == SO_EE_ORIGIN_ICMP && ee->ee_type == ICMP_DEST_UNREACH &&
                                           ee->ee_code == ICMP_FRAG_NEEDED))
            outcome.frag_needed = true;
        }
      }
      // Other queued errors, such as an unreachable host, are used up and the wait goes on.
      if (outcome.frag_needed) return outcome;
      continue;
    }
    ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got <= 0) continue;
    const unsigned char* icmp = buf.data();
    size_t len = static_cast<size_t>(got);
    if (raw) {
      // Raw sockets see the IP header and every ICMP packet of the host.
      size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
      // The low four bits of the first byte count the header in 32-bit words: 5 means 20 bytes.
      if (len < ihl + sizeof(icmphdr)) continue;
      icmp += ihl;
      len -= ihl;
    }
    if (len < sizeof(icmphdr)) continue;
    icmphdr reply{};
    std::memcpy(&reply, icmp, sizeof reply);
    // A ping socket gets replies to its own echoes only, under an id the kernel chose, so the id
    // is compared just for raw sockets.
    if (reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.sequence) == seq &&
        (!raw || ntohs(reply.un.echo.id) == id)) {
      outcome.reply = true;
      return outcome;
    }
    // Needs 8 + 20 + 8 = 36 bytes before the quoted IP header is read. Its true length is then
    // checked again, since options can make it longer: 24 bytes of header need 40 in all.
    if (raw && reply.type == ICMP_DEST_UNREACH && reply.code == ICMP_FRAG_NEEDED &&
        len >= sizeof(icmphdr) + sizeof(iphdr) + sizeof(icmphdr)) {
      // The quoted packet must be our echo.
      const unsigned char* inner_ip = icmp + sizeof(icmphdr);
      size_t inner_ihl = static_cast<size_t>(inner_ip[0] & 0x0F) * 4;
      if (len >= sizeof(icmphdr) + inner_ihl + sizeof(icmphdr)) {
        icmphdr inner{};
        std::memcpy(&inner, inner_ip + inner_ihl, sizeof inner);
        if (inner.type == ICMP_ECHO && ntohs(inner.un.echo.id) == id) {
          outcome.frag_needed = true;
          return outcome;
        }
      }
    }
  }
}

// 1472 bytes of payload plus 8 of ICMP and 20 of IP header fill 1500 bytes; 1464 makes 1492. The
// smaller size is tried only after a report that the larger does not fit, and must be answered to
// be chosen. Silence leaves the default. Both probes together wait about a second at most.
std::uint32_t linux_probe_optimal_mtu(const std::string& target) {
  if (!icmp_echo_dont_fragment(target, 1472, 500).frag_needed) return kDefaultMtu;
  return icmp_echo_dont_fragment(target, 1464, 500).reply ? kPppoeMtu : kDefaultMtu;
}

}  // namespace brolt
