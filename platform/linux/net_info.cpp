/*
 * Answers two questions over rtnetlink: which interface the kernel routes an IPv4 address through,
 * and what one interface looks like. Each query builds a fixed-size request on the stack, sends it
 * through a Netlink object of its own and walks the attributes of the copied answer. For an
 * interface, the name from that answer then leads to sysfs, which supplies the driver, device type
 * and wired speed, while Wi-Fi rates come from nl80211.
 */
#include "platform/net_info.h"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/paths.h"
#include "platform/linux/link_facts.h"

namespace brolt {
namespace {

// One request, one answer, over a fresh NETLINK_ROUTE socket.
class Netlink {
 public:
  Netlink() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ >= 0) {
      // Without this limit a missing answer would block recv for good; after two seconds it fails
      // and ask returns none.
      timeval tv{2, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  // Sends `req` and returns the first answer message of `want_type`, or none
  // (error answer, time-out).
  std::optional<std::vector<char>> ask(nlmsghdr* req, uint16_t want_type) {
    // A socket that could not be opened in the constructor shows up here, as no answer.
    if (fd_ < 0) return std::nullopt;
    req->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return std::nullopt;
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // A message with another sequence number does not belong to this request. If nothing in
        // the buffer matches, the outer loop receives again.
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
        // Copied whole, header included, because buf ends with this call and the callers apply the
        // NLMSG macros to the result.
        if (h->nlmsg_type == want_type)
          return std::vector<char>(reinterpret_cast<char*>(h), reinterpret_cast<char*>(h) + h->nlmsg_len);
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// Appends one attribute at the aligned end of the message and moves the message length past it.
// `cap` is the size of the whole request, header included; an attribute that does not fit is left
// out without notice. For a 4-byte address after an rtmsg, the length is 16 + 12 = 28, the
// attribute takes 4 + 4 = 8, and the new length is 36.
void add_attr(nlmsghdr* h, size_t cap, uint16_t type, const void* data, size_t len) {
  size_t at = NLMSG_ALIGN(h->nlmsg_len);
  size_t total = RTA_LENGTH(len);
  if (at + RTA_ALIGN(total) > cap) return;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + at);
  rta->rta_type = type;
  // The attribute's own length leaves out its padding, while the message length below includes it.
  rta->rta_len = static_cast<uint16_t>(total);
  std::memcpy(RTA_DATA(rta), data, len);
  h->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(total));
}

std::string attr_text(const rtattr* a) {
  const char* p = static_cast<const char*>(RTA_DATA(a));
  size_t n = RTA_PAYLOAD(a);
  // Stops at the first zero byte or at the payload's end, so the text need not be terminated.
  return std::string(p, ::strnlen(p, n));
}

// A file that cannot be opened reads as empty. Each line gets a newline, even a last one that had
// none, and devtype relies on that to find the end of its value.
std::string read_small(const fs::path& p) {
  std::ifstream in(p);
  std::string s, line;
  while (std::getline(in, line)) s += line + "\n";
  return s;
}

// DEVTYPE=... from the interface's uevent file.
std::string devtype(const fs::path& dir) {
  std::string ue = read_small(dir / "uevent");
  auto at = ue.find("DEVTYPE=");
  if (at == std::string::npos) return {};
  auto end = ue.find('\n', at);
  // 8 is the length of "DEVTYPE=": the line "DEVTYPE=wlan" gives "wlan".
  return ue.substr(at + 8, end - at - 8);
}

class LinuxNetInfo final : public NetInfo {
 public:
  std::optional<uint32_t> route_interface(const std::string& ipv4) override {
    in_addr dst{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &dst) != 1) return std::nullopt;
    struct {
      nlmsghdr h;
      rtmsg r;
      char attrs[64];
    } req{};
    // Counts just the header and the rtmsg; attrs is spare room that add_attr claims by raising
    // this length.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.r.rtm_family = AF_INET;
    // All 32 bits count: the route to this one address is asked for, not to a network.
    req.r.rtm_dst_len = 32;
    add_attr(&req.h, sizeof req, RTA_DST, &dst, sizeof dst);
    Netlink nl;
    auto answer = nl.ask(&req.h, RTM_NEWROUTE);
    if (!answer) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(answer->data());
    auto* r = static_cast<rtmsg*>(NLMSG_DATA(h));
    // Unreachable, blackhole and prohibit routes carry no interface to use.
    if (r->rtm_type != RTN_UNICAST && r->rtm_type != RTN_LOCAL) return std::nullopt;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t idx;
        std::memcpy(&idx, RTA_DATA(a), sizeof idx);
        return idx;
      }
    return std::nullopt;
  }

  std::optional<IfRow> interface_row(uint32_t index) override {
    struct {
      nlmsghdr h;
      ifinfomsg i;
      char attrs[64];
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = static_cast<int>(index);
    Netlink nl;
    auto answer = nl.ask(&req.h, RTM_NEWLINK);
    if (!answer) return std::nullopt;
    auto* h = reinterpret_cast<nlmsghdr*>(answer->data());
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));

    IfRow row;
    row.index = static_cast<uint32_t>(info->ifi_index);
    std::string name, ifalias, kind;
    bool have_stats = false;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      switch (a->rta_type) {
        case IFLA_IFNAME: name = attr_text(a); break;
        case IFLA_IFALIAS: ifalias = attr_text(a); break;
        case IFLA_STATS64:
          // At least four counters, 32 bytes, must be there; a longer structure is fine, since the
          // rest is not read. They are copied out because netlink aligns attributes to 4 bytes and
          // a uint64_t may need 8.
          if (RTA_PAYLOAD(a) >= 4 * sizeof(uint64_t)) {
            uint64_t s[4];
            std::memcpy(s, RTA_DATA(a), sizeof s);  // rx_packets, tx_packets, rx_bytes, tx_bytes
            row.in_octets = s[2];
            row.out_octets = s[3];
            have_stats = true;
          }
          break;
        case IFLA_LINKINFO: {
          int ilen = static_cast<int>(RTA_PAYLOAD(a));
          // The payload is itself a chain of attributes, walked with a remaining length of its own
          // so that the outer walk's `len` stays right.
          for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, ilen); b = RTA_NEXT(b, ilen))
            if (b->rta_type == IFLA_INFO_KIND) kind = attr_text(b);
          break;
        }
        default: break;
      }
    }
    // Without counters the row would show zero traffic as if measured, and without a name there is
    // no sysfs folder to look in.
    if (!have_stats || name.empty()) return std::nullopt;

    fs::path sys = fs::path("/sys/class/net") / name;
    // With an error code, a missing sysfs entry reads as false or empty instead of throwing.
    std::error_code ec;
    bool wireless = fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec);
    std::string dev = devtype(sys);
    std::string driver;
    // The link's last component is the driver's name: a target ending in "/drivers/e1000e" gives
    // "e1000e". Virtual links often have no such entry, and driver stays empty.
    if (auto target = fs::read_symlink(sys / "device/driver", ec); !ec) driver = target.filename().string();

    // "eth0" with the alias "uplink" becomes "eth0 uplink".
    row.alias = ifalias.empty() ? name : name + " " + ifalias;
    // The link kind wins over the driver, and the driver over the device type; with none of them
    // the description is empty.
    row.description = !kind.empty() ? kind : !driver.empty() ? driver : dev;
    // Must be set before the speed is read, since the type decides whether nl80211 is asked.
    row.type = iana_if_type(info->ifi_type, kind, dev, wireless);
    row.tunnel_type = tunnel_type(info->ifi_type, kind);
    // Wi-Fi reports the rates of its association; other links their sysfs speed.
    if (row.type == kIfTypeWifi)
      if (auto rates = wifi_station_rates(row.index)) {
        row.receive_link_speed_bps = rates->receive_bps;
        row.transmit_link_speed_bps = rates->transmit_bps;
      }
    // Also reached by Wi-Fi when no rates came back. If just one direction is 0, the known one is
    // kept and sysfs is not read; its single figure would overwrite both.
    if (row.receive_link_speed_bps == 0 && row.transmit_link_speed_bps == 0)
      if (auto bps = sysfs_speed_bps(read_small(sys / "speed")))
        row.receive_link_speed_bps = row.transmit_link_speed_bps = *bps;
    return row;
  }

 private:
  // The hardware type decides first; the kind is looked at only for types the switch does not
  // name.
  static uint32_t tunnel_type(unsigned short arphrd, const std::string& kind) {
    switch (arphrd) {
      case ARPHRD_TUNNEL:
      case ARPHRD_TUNNEL6: return kTunnelDirect;
      case ARPHRD_SIT: return kTunnel6to4;
      case ARPHRD_IPGRE:
      case ARPHRD_IP6GRE: return kTunnelOther;
      default: break;
    }
    // tun/tap and WireGuard devices are what VPN clients create.
    if (kind == "tun" || kind == "wireguard") return kTunnelOther;
    return kTunnelNone;
  }
};

}  // namespace

NetInfo& system_net_info() {
  // Built on first use and shared by all callers; it has no fields, and each query opens its own
  // socket, so calls do not mix their answers.
  static LinuxNetInfo info;
  return info;
}

}  // namespace brolt
