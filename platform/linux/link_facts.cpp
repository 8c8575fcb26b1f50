/*
 * Turns raw kernel facts about an interface into a type and a speed. Two functions are plain
 * conversions of values the caller has already read. The Wi-Fi rates need a conversation with
 * nl80211: wifi_station_rates sends a station dump request, and libnl passes the answers to
 * callbacks that fill a result and a status on its stack. The receive loop watches that status to
 * learn when the dump has ended or failed.
 */
#include "platform/linux/link_facts.h"

#include <linux/if_arp.h>
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>

#include "platform/net_info.h"

namespace brolt {

uint32_t iana_if_type(unsigned short arphrd, std::string_view kind, std::string_view devtype, bool wireless) {
  // Tested before the switch because Wi-Fi interfaces commonly report ARPHRD_ETHER too and would
  // come out as Ethernet.
  if (wireless || devtype == "wlan") return kIfTypeWifi;
  if (devtype == "wwan") return kIfTypeWwanPp;
  switch (arphrd) {
    case ARPHRD_ETHER: return kIfTypeEthernet;
    case ARPHRD_PPP: return kIfTypePpp;
    case ARPHRD_LOOPBACK: return kIfTypeLoopback;
    case ARPHRD_RAWIP: return kIfTypeWwanPp;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE: return kIfTypeTunnel;
    case ARPHRD_NONE:
      // Layer-3 virtual links: tun devices, WireGuard.
      return kind == "tun" || kind == "wireguard" || kind.empty() ? kIfTypeTunnel : kIfTypeOther;
    default: return kIfTypeOther;
  }
}

std::optional<uint64_t> sysfs_speed_bps(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t mbit = 0;
  // The whole text must be digits: "1000\n" is trimmed and gives 1,000,000,000, while "-1" fails
  // because from_chars takes no minus sign for an unsigned type, and "100x" fails on the end
  // check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mbit);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || mbit == 0) return std::nullopt;
  // Checked before multiplying, since an unsigned overflow would wrap silently to a wrong speed.
  if (mbit > UINT64_MAX / 1'000'000) return std::nullopt;
  return mbit * 1'000'000;
}

namespace {

// A rate nest holds the legacy 16-bit and the 32-bit rate, both in 100 kbit/s.
uint64_t rate_bps(nlattr* rate_nest) {
  if (!rate_nest) return 0;
  nlattr* rate[NL80211_RATE_INFO_MAX + 1] = {};
  if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, rate_nest, nullptr) < 0) return 0;
  // Preferred because the 16-bit field ends at 65535, or 6.5535 Gbit/s. The value is widened
  // before multiplying: 8667 gives 866,700,000 bit/s, but from 42,950 on the product no longer
  // fits 32 bits.
  if (rate[NL80211_RATE_INFO_BITRATE32]) return uint64_t{nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32])} * 100'000;
  if (rate[NL80211_RATE_INFO_BITRATE]) return uint64_t{nla_get_u16(rate[NL80211_RATE_INFO_BITRATE])} * 100'000;
  return 0;
}

struct DumpState {
  std::optional<StationRates> first;
};

int on_station(nl_msg* msg, void* arg) {
  auto* st = static_cast<DumpState*>(arg);
  // Later stations do not replace the first, but an answer without station info leaves it empty
  // for the next one to fill.
  if (!st->first) st->first = station_rates_of(msg);
  return NL_OK;
}

int on_finish(nl_msg*, void* arg) {
  *static_cast<int*>(arg) = 0;
  return NL_STOP;
}

// The kernel reports a negative errno here, which ends the receive loop and keeps the result
// empty.
int on_error(sockaddr_nl*, nlmsgerr* err, void* arg) {
  *static_cast<int*>(arg) = err->error;
  return NL_STOP;
}

}  // namespace

std::optional<StationRates> station_rates_of(nl_msg* msg) {
  auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0)
    return std::nullopt;
  if (!tb[NL80211_ATTR_STA_INFO]) return std::nullopt;
  nlattr* info[NL80211_STA_INFO_MAX + 1] = {};
  if (nla_parse_nested(info, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) < 0) return std::nullopt;
  // A direction without a rate is 0; the result as a whole is still present.
  return StationRates{rate_bps(info[NL80211_STA_INFO_RX_BITRATE]), rate_bps(info[NL80211_STA_INFO_TX_BITRATE])};
}

std::optional<StationRates> wifi_station_rates(uint32_t ifindex) {
  nl_sock* sock = nl_socket_alloc();
  if (!sock) return std::nullopt;
  std::optional<StationRates> out;
  nl_msg* msg = nullptr;
  nl_cb* cb = nullptr;
  // Runs once; each break leads to the shared release below. msg and cb start as null because an
  // early break gets there before they are allocated.
  do {
    if (genl_connect(sock) < 0) break;
    // A kernel that never answers must not hold the caller.
    timeval tv{2, 0};
    ::setsockopt(nl_socket_get_fd(sock), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int family = genl_ctrl_resolve(sock, "nl80211");
    if (family < 0) break;
    msg = nlmsg_alloc();
    cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!msg || !cb) break;
    if (!genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, NL80211_CMD_GET_STATION, 0)) break;
    if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) < 0) break;
    DumpState state;
    // 1 means still waiting, 0 a finished dump, and a negative value an error. The callbacks hold
    // pointers to status and state, so both must outlive the loop.
    int status = 1;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, on_station, &state);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &status);
    nl_cb_err(cb, NL_CB_CUSTOM, on_error, &status);
    if (nl_send_auto(sock, msg) < 0) break;
    while (status > 0)
      if (nl_recvmsgs(sock, cb) < 0) break;
    // Rates gathered before an error or a time-out are dropped.
    if (status == 0) out = state.first;
  } while (false);
  nl_cb_put(cb);
  nlmsg_free(msg);
  nl_socket_free(sock);
  return out;
}

}  // namespace brolt
