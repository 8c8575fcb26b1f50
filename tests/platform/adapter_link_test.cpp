/*
 * Checks how facts about a network interface become a medium ("wifi", "mobile" or "ethernet") and
 * a speed in Mbps. Hand-built rows go straight to the conversion and also through a fake system,
 * where the route picks the interface and its index picks the row. The Linux tests cover the step
 * before that: interface types, sysfs text and nl80211 answers turned into the values a row holds.
 * The last test runs the whole path on real links in a network namespace.
 */
#include <gtest/gtest.h>

// net/if.h before the kernel headers, which then leave its definitions alone.
#include <net/if.h>

#include <linux/if_arp.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cmath>

#include "platform/adapter_link.h"
#include "platform/linux/link_facts.h"
#include "platform/testing/fake_net_info.h"
#include "tests/support/net_namespace.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

IfRow row(uint32_t type, uint64_t receive_bps, uint64_t transmit_bps) {
  IfRow r;
  // The same index the fake route names below; with another one the query would not find the row.
  r.index = 4;
  r.type = type;
  r.receive_link_speed_bps = receive_bps;
  r.transmit_link_speed_bps = transmit_bps;
  return r;
}

// Each row is checked twice, converted directly and looked up through the route, and both must
// agree.
TEST(AdapterLink, MediumAndSpeedOfARow) {
  struct Case {
    const char* name;
    IfRow row;
    const char* medium;
    std::optional<double> mbps;
  };
  // A speed of 0 means unknown, so the transmit speed stands in when receive is 0, and with both
  // at 0 there is no speed at all. Bits are divided by a decimal million: 866'700'000 gives 866.7,
  // not a figure in units of 1024.
  const Case cases[] = {
      {"wifi, decimal megabits", row(kIfTypeWifi, 1'000'000'000, 0), "wifi", 1000.0},
      {"wifi reporting 0", row(kIfTypeWifi, 0, 0), "wifi", std::nullopt},
      {"transmit speed only", row(kIfTypeEthernet, 0, 100'000'000), "ethernet", 100.0},
      {"receive wins over transmit", row(kIfTypeWifi, 866'700'000, 54'000'000), "wifi", 866.7},
      {"PPP and PPPoE", row(kIfTypePpp, 0, 0), "mobile", std::nullopt},
      {"mobile broadband", row(kIfTypeWwanPp, 150'000'000, 0), "mobile", 150.0},
      {"mobile broadband 2", row(kIfTypeWwanPp2, 0, 0), "mobile", std::nullopt},
      {"tunnel on the route", row(kIfTypeTunnel, 10'000'000'000, 0), "ethernet", 10000.0},
      {"loopback", row(kIfTypeLoopback, 0, 0), "ethernet", std::nullopt},
  };
  FakeNetInfo net;
  net.set_route(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterLink link = adapter_link_of(c.row);
    EXPECT_EQ(link.medium, c.medium);
    EXPECT_EQ(link.link_speed_mbps, c.mbps);
    net.set_row(c.row);
    AdapterLink queried = query_adapter_link(net);
    EXPECT_EQ(queried.medium, c.medium);
    EXPECT_EQ(queried.link_speed_mbps, c.mbps);
    EXPECT_EQ(read_connection_medium(net), c.medium);
  }
  // No row for the route's interface, then no route: the ethernet fallback.
  net.remove_row(4);
  EXPECT_EQ(query_adapter_link(net).medium, "ethernet");
  EXPECT_FALSE(query_adapter_link(net).link_speed_mbps);
  net.set_route(std::nullopt);
  EXPECT_EQ(read_connection_medium(net), "ethernet");
  EXPECT_FALSE(query_adapter_link(net).link_speed_mbps);
}

TEST(AdapterLink, RouteProbeAddressIsASetting) {
  test::EnvGuard env;
  FakeNetInfo net;
  // Both values are tried in one process, so the setting has to be read at each query and not kept
  // from the first.
  env.unset("BROLT_ROUTE_PROBE_ADDRESS");
  query_adapter_link(net);
  EXPECT_EQ(net.last_destination, "1.1.1.1");
  env.set("BROLT_ROUTE_PROBE_ADDRESS", "192.0.2.9");
  query_adapter_link(net);
  EXPECT_EQ(net.last_destination, "192.0.2.9");
}

TEST(AdapterLink, WifiBottleneckThreshold) {
  struct Case {
    AdapterLink link;
    double download;
    bool bottleneck;
  };
  // The limit is 70% of the link speed, itself included: on a 1000 Mbps link 700.0 counts and
  // 699.99 does not. A download above the link speed (250 on 100) still counts. An unknown or zero
  // speed, a NaN download or another medium gives false.
  const Case cases[] = {
      {{1000.0, "wifi"}, 700.0, true},  {{1000.0, "wifi"}, 699.99, false},
      {{100.0, "wifi"}, 70.0, true},    {{100.0, "wifi"}, 69.99, false},
      {{100.0, "wifi"}, 250.0, true},   {{std::nullopt, "wifi"}, 500.0, false},
      {{0.0, "wifi"}, 500.0, false},    {{100.0, "ethernet"}, 99.0, false},
      {{100.0, "mobile"}, 99.0, false}, {{100.0, "wifi"}, std::nan(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.medium + " " + std::to_string(c.download));
    EXPECT_EQ(is_wifi_bottleneck(c.link, c.download), c.bottleneck);
  }
}

// The hardware type alone does not decide: ARPHRD_ETHER ends as ethernet, wifi or mobile depending
// on the wireless directory and DEVTYPE.
TEST(LinuxLinkFacts, InterfaceTypeTable) {
  struct Case {
    const char* name;
    unsigned short arphrd;
    const char* kind;
    const char* devtype;
    bool wireless;
    const char* medium;
  };
  const Case cases[] = {
      {"wired", ARPHRD_ETHER, "", "", false, "ethernet"},
      {"veth", ARPHRD_ETHER, "veth", "", false, "ethernet"},
      {"wireless directory", ARPHRD_ETHER, "", "", true, "wifi"},
      {"DEVTYPE=wlan", ARPHRD_ETHER, "", "wlan", false, "wifi"},
      {"DEVTYPE=wwan", ARPHRD_ETHER, "", "wwan", false, "mobile"},
      {"raw-IP modem", ARPHRD_RAWIP, "", "", false, "mobile"},
      {"PPP (PPPoE too)", ARPHRD_PPP, "", "", false, "mobile"},
      {"tun", ARPHRD_NONE, "tun", "", false, "ethernet"},
      {"loopback", ARPHRD_LOOPBACK, "", "", false, "ethernet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(medium_of_if_type(iana_if_type(c.arphrd, c.kind, c.devtype, c.wireless)), c.medium);
  }
  // The type itself is checked too, since a tunnel and a wired card both end as "ethernet" and the
  // table above cannot tell them apart.
  EXPECT_EQ(iana_if_type(ARPHRD_PPP, "", "", false), kIfTypePpp);
  EXPECT_EQ(iana_if_type(ARPHRD_NONE, "tun", "", false), kIfTypeTunnel);
}

TEST(LinuxLinkFacts, SysfsSpeedText) {
  // The text is in megabits, with or without the newline: 1000 becomes 1'000'000'000 bits per
  // second.
  EXPECT_EQ(sysfs_speed_bps("1000\n"), 1'000'000'000u);
  EXPECT_EQ(sysfs_speed_bps("10000"), 10'000'000'000u);
  // Text after the number refuses the whole value, so "100 Mb/s" is not read as 100. The last
  // entry is too large for 64 bits and must not wrap into a plausible speed.
  for (const char* unknown : {"-1\n", "0\n", "", "\n", "fast", "100 Mb/s", "99999999999999999999"})
    EXPECT_FALSE(sysfs_speed_bps(unknown)) << unknown;
}

// A station answer as nl80211 sends it: the 32-bit rate for receive, only
// the legacy 16-bit rate for transmit.
TEST(LinuxLinkFacts, StationRatesFromAnNl80211Answer) {
  nl_msg* msg = nlmsg_alloc();
  ASSERT_TRUE(msg);
  // The message is only built in memory, so the test needs no Wi-Fi hardware.
  ASSERT_TRUE(genlmsg_put(msg, 0, 0, 20, 0, 0, NL80211_CMD_NEW_STATION, 0));
  nla_put_u32(msg, NL80211_ATTR_IFINDEX, 3);
  // What is put after a nest starts belongs to it until its end call, which writes its length:
  // each rate is closed before the next opens, and the station info last.
  nlattr* info = nla_nest_start(msg, NL80211_ATTR_STA_INFO);
  nla_put_u32(msg, NL80211_STA_INFO_INACTIVE_TIME, 10);
  nlattr* rx = nla_nest_start(msg, NL80211_STA_INFO_RX_BITRATE);
  // nl80211 counts in units of 100 kbit/s: 8667 is 866'700'000 bits per second, and 540 below is
  // 54'000'000.
  nla_put_u32(msg, NL80211_RATE_INFO_BITRATE32, 8667);
  nla_put_u16(msg, NL80211_RATE_INFO_BITRATE, 8667);
  nla_nest_end(msg, rx);
  nlattr* tx = nla_nest_start(msg, NL80211_STA_INFO_TX_BITRATE);
  nla_put_u16(msg, NL80211_RATE_INFO_BITRATE, 540);
  nla_nest_end(msg, tx);
  nla_nest_end(msg, info);
  auto rates = station_rates_of(msg);
  ASSERT_TRUE(rates);
  EXPECT_EQ(rates->receive_bps, 866'700'000u);
  EXPECT_EQ(rates->transmit_bps, 54'000'000u);
  IfRow r = row(kIfTypeWifi, rates->receive_bps, rates->transmit_bps);
  EXPECT_EQ(adapter_link_of(r).link_speed_mbps, 866.7);
  nlmsg_free(msg);

  // An answer without station info gives no rates, rather than rates of 0.
  nl_msg* bare = nlmsg_alloc();
  ASSERT_TRUE(genlmsg_put(bare, 0, 0, 20, 0, 0, NL80211_CMD_NEW_STATION, 0));
  nla_put_u32(bare, NL80211_ATTR_IFINDEX, 3);
  EXPECT_FALSE(station_rates_of(bare));
  nlmsg_free(bare);
}

using test::NetNamespaceTest;

// Real links in a fresh namespace: no route, a veth pair (10 Gbit/s in
// sysfs), an ifb device (no speed), and a device that is not Wi-Fi asked
// over nl80211.
TEST_F(NetNamespaceTest, LinksOfThisSystem) {
  EXPECT_EQ(query_adapter_link().medium, "ethernet");
  EXPECT_FALSE(query_adapter_link().link_speed_mbps);

  run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  run_ip({"link", "set", "v0", "up"});
  run_ip({"link", "set", "v1", "up"});
  run_ip({"addr", "add", "10.78.0.1/24", "dev", "v0"});
  run_ip({"route", "add", "default", "via", "10.78.0.2", "dev", "v0"});
  AdapterLink veth = query_adapter_link();
  EXPECT_EQ(veth.medium, "ethernet");
  EXPECT_EQ(veth.link_speed_mbps, 10000.0);

  run_ip({"link", "add", "i0", "type", "ifb"});
  run_ip({"link", "set", "i0", "up"});
  run_ip({"addr", "add", "10.79.0.1/24", "dev", "i0"});
  // `replace`, because the default route through v0 is still there and `add` would fail. From here
  // the query must follow i0.
  run_ip({"route", "replace", "default", "via", "10.79.0.2", "dev", "i0"});
  AdapterLink unknown = query_adapter_link();
  EXPECT_EQ(unknown.medium, "ethernet");
  EXPECT_FALSE(unknown.link_speed_mbps);
  EXPECT_FALSE(wifi_station_rates(::if_nametoindex("i0")));
}

}  // namespace
}  // namespace brolt
