/*
 * Checks how the interface carrying the default route is classified as VPN or not and given a
 * medium, and how its byte counters turn into activity for the idle monitor. The table tests
 * script routes, rows and counters through a fake; the later ones ask the real system, first about
 * loopback and then inside a network namespace with links made for the purpose. Counter polling
 * depends on a baseline carried from call to call, so the order of polls matters in those tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include "platform/process_runner.h"
#include "platform/testing/fake_net_info.h"
#include "service/net_inspection.h"
#include "tests/support/child_process.h"
#include "tests/support/net_namespace.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Builds a row with index 7, the interface the fake route in the table test points to. The byte
// counters keep their defaults.
IfRow row(uint32_t type, std::string alias, std::string description = "", uint32_t tunnel = kTunnelNone) {
  IfRow r;
  r.index = 7;
  r.type = type;
  r.alias = std::move(alias);
  r.description = std::move(description);
  r.tunnel_type = tunnel;
  return r;
}

TEST(NetInspection, VpnAndMediumTable) {
  struct Case {
    const char* name;
    IfRow row;
    bool vpn;
    const char* medium;
  };
  // An interface type, a tunnel kind or a word in the alias or description is enough by itself to
  // mark a VPN. The medium is decided separately: PPP is both a VPN and "mobile", and what is
  // neither wifi nor mobile counts as "ethernet", loopback included.
  std::vector<Case> cases = {
      {"plain ethernet", row(kIfTypeEthernet, "eth0", "e1000e"), false, "ethernet"},
      {"wifi", row(kIfTypeWifi, "wlan0", "iwlwifi"), false, "wifi"},
      {"WireGuard description", row(kIfTypeOther, "wg0", "WireGuard Tunnel"), true, "ethernet"},
      {"VPN in the alias, any case", row(kIfTypeEthernet, "Corp vPn link", "e1000e"), true, "ethernet"},
      {"non-ASCII description", row(kIfTypeEthernet, "eth1", "ÜBER TAILSCALE"), true, "ethernet"},
      {"PPP (PPPoE broadband too)", row(kIfTypePpp, "ppp0", "ppp"), true, "mobile"},
      {"tunnel type", row(kIfTypeTunnel, "gre1", "gre"), true, "ethernet"},
      {"tunnel kind on ethernet", row(kIfTypeEthernet, "tap0", "tun", kTunnelOther), true, "ethernet"},
      {"mobile broadband", row(kIfTypeWwanPp, "wwan0", "qmi_wwan"), false, "mobile"},
      {"mobile broadband 2", row(kIfTypeWwanPp2, "wwan1", ""), false, "mobile"},
      {"loopback", row(kIfTypeLoopback, "lo", ""), false, "ethernet"},
      {"cloudflare warp by name", row(kIfTypeOther, "CloudflareWARP", ""), true, "ethernet"},
  };
  FakeNetInfo net;
  net.set_route(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_vpn_adapter(c.row), c.vpn);
    EXPECT_EQ(adapter_link_of(c.row).medium, c.medium);
    // The row is tested directly first, then through the route lookup, where it replaces the
    // previous case's row under the same index.
    net.set_row(c.row);
    EXPECT_EQ(detect_vpn_adapter(net), c.vpn);
    EXPECT_EQ(read_connection_medium(net), c.medium);
  }
  // No route, or a row that cannot be read: maybe a VPN, medium unknown.
  net.remove_row(7);
  EXPECT_TRUE(detect_vpn_adapter(net));
  EXPECT_EQ(read_connection_medium(net), "ethernet");
  // A different failure from the one above: there the route still named interface 7 and only its
  // row was missing; here there is no route at all.
  net.set_route(std::nullopt);
  EXPECT_TRUE(detect_vpn_adapter(net));
  EXPECT_EQ(read_connection_medium(net), "ethernet");
}

TEST(NetInspection, ProbeAddressIsASetting) {
  test::EnvGuard env;
  FakeNetInfo net;
  env.unset("BROLT_ROUTE_PROBE_ADDRESS");
  best_route_interface_index(net);
  EXPECT_EQ(net.last_destination, "1.1.1.1");
  // The second call has to pick up the new value within the same process, so the address must not
  // be cached after the first use.
  env.set("BROLT_ROUTE_PROBE_ADDRESS", "192.0.2.1");
  best_route_interface_index(net);
  EXPECT_EQ(net.last_destination, "192.0.2.1");
}

// One poll after another over scripted counters: what reaches the idle
// monitor and what the baseline becomes.
TEST(NetInspection, CounterPollingTable) {
  // The steps are not independent: each starts from the baseline the one before it left, so a step
  // that is inserted or moved changes the expected values after it.
  struct Step {
    const char* name;
    std::optional<uint32_t> route;  // interface index, none: no route
    uint64_t in, out;
    bool trace_running;
    uint64_t fed;
    InterfaceCounterBaseline after;
    uint32_t type = kIfTypeEthernet;
  };
  // Each direction is compared with the baseline separately: (1500 - 1000) + (700 - 500) = 700.
  // When the incoming counter falls from 1500 to 100 it adds 0 and only 900 - 700 = 200 is fed.
  // While the trace runs the baseline still advances, so those bytes are not fed again afterwards.
  // The loopback step leaves the baseline of interface 2 alone, which gives 900300 - 900100 = 200
  // on the return.
  std::vector<Step> steps = {
      {"first read only sets the baseline", 1, 1000, 500, false, 0, {true, 1, 1000, 500}},
      {"growth in both directions", 1, 1500, 700, false, 700, {true, 1, 1500, 700}},
      {"a counter going back gives 0 for it", 1, 100, 900, false, 200, {true, 1, 100, 900}},
      {"failure keeps the old baseline", std::nullopt, 0, 0, false, 0, {true, 1, 100, 900}},
      {"after failures, delta against the last good read", 1, 400, 1000, false, 400, {true, 1, 400, 1000}},
      {"trace running: read, but nothing fed", 1, 5000, 5000, true, 0, {true, 1, 5000, 5000}},
      {"no growth feeds nothing", 1, 5000, 5000, false, 0, {true, 1, 5000, 5000}},
      {"new interface with larger counters re-baselines", 2, 900000, 900000, false, 0, {true, 2, 900000, 900000}},
      {"then counts on the new one", 2, 900100, 900000, false, 100, {true, 2, 900100, 900000}},
      {"a route over loopback is not the line", 1, 7000, 7000, false, 0, {true, 2, 900100, 900000}, kIfTypeLoopback},
      {"back on the line, against its last read", 2, 900300, 900000, false, 200, {true, 2, 900300, 900000}},
  };
  FakeClock clock;
  SharedIdleMonitor idle(new_idle_monitor(clock, "brolt-service"));
  FakeNetInfo net;
  InterfaceCounterBaseline baseline;
  uint64_t total = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    net.set_route(s.route);
    // Without a route there is no interface to script; the rows set earlier stay in the fake.
    if (s.route) {
      IfRow row;
      row.index = *s.route;
      row.type = s.type;
      row.in_octets = s.in;
      row.out_octets = s.out;
      net.set_row(row);
    }
    EXPECT_EQ(poll_interface_counters(baseline, s.trace_running, idle, net), s.fed);
    total += s.fed;
    EXPECT_EQ(baseline.has_baseline, s.after.has_baseline);
    EXPECT_EQ(baseline.index, s.after.index);
    EXPECT_EQ(baseline.in, s.after.in);
    EXPECT_EQ(baseline.out, s.after.out);
    clock.advance(std::chrono::seconds(2));
  }
  // What was fed reached the monitor as interface bytes.
  EXPECT_EQ(idle.with_lock([](IdleMonitor& m) { return take_interface_bytes(m); }), total);

  // Without a route no baseline is taken, so a later first read cannot be measured against zeros.
  // Once interface 2 is routed, its last scripted row supplies 900300.
  InterfaceCounterBaseline start;
  net.set_route(std::nullopt);
  take_interface_baseline(start, net);
  EXPECT_FALSE(start.has_baseline);
  net.set_route(2);
  take_interface_baseline(start, net);
  EXPECT_EQ(start.in, 900300u);
}

TEST(NetInspection, LoopbackOnThisMachine) {
  NetInfo& net = system_net_info();
  auto lo = net.route_interface("127.0.0.1");
  ASSERT_TRUE(lo);
  EXPECT_EQ(*lo, ::if_nametoindex("lo"));
  auto r = net.interface_row(*lo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alias.substr(0, 2), "lo");
  EXPECT_EQ(r->type, kIfTypeLoopback);
  EXPECT_FALSE(is_vpn_adapter(*r));
  EXPECT_EQ(adapter_link_of(*r).medium, "ethernet");
  // Neither an unused index nor text that is no address is an error; both give an empty result.
  EXPECT_FALSE(net.interface_row(999999));
  EXPECT_FALSE(net.route_interface("not an address"));
}

using test::NetNamespaceTest;

// Runs the lookups against real links in a namespace of its own. The steps build on each other: no
// route, a veth pair as default route, a tun device in its place, then the veth again with an
// alias.
TEST_F(NetNamespaceTest, VethTunAndNoRoute) {
  NetInfo& net = system_net_info();
  // An empty namespace: no route to the internet.
  EXPECT_FALSE(best_route_interface_index(net));
  EXPECT_TRUE(detect_vpn_adapter(net));
  EXPECT_EQ(read_connection_medium(net), "ethernet");

  run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  run_ip({"link", "set", "v0", "up"});
  // A veth end has a carrier only while its peer is up too, so both ends are needed although only
  // v0 is used.
  run_ip({"link", "set", "v1", "up"});
  run_ip({"addr", "add", "10.77.0.1/24", "dev", "v0"});
  run_ip({"route", "add", "default", "via", "10.77.0.2", "dev", "v0"});
  uint32_t v0 = ::if_nametoindex("v0");
  ASSERT_NE(v0, 0u);

  EXPECT_EQ(best_route_interface_index(net), v0);
  auto r = net.interface_row(v0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->alias, "v0");
  EXPECT_EQ(r->description, "veth");
  EXPECT_EQ(r->type, kIfTypeEthernet);
  EXPECT_FALSE(detect_vpn_adapter(net));
  EXPECT_EQ(read_connection_medium(net), "ethernet");

  // Real counters: traffic towards the gateway leaves through v0.
  FakeClock clock;
  SharedIdleMonitor idle(new_idle_monitor(clock, "brolt-service"));
  InterfaceCounterBaseline baseline;
  // The baseline is taken before any datagram is sent, so the growth that follows is measured from
  // here.
  take_interface_baseline(baseline, net);
  ASSERT_TRUE(baseline.has_baseline);
  EXPECT_EQ(baseline.index, v0);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
  uint64_t fed = 0;
  EXPECT_TRUE(test::eventually([&] {
    ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fed += poll_interface_counters(baseline, false, idle, net);
    return fed > 0;
  }));
  ::close(s);
  EXPECT_EQ(idle.with_lock([](IdleMonitor& m) { return take_interface_bytes(m); }), fed);

  // A tun device (what VPN clients create) becomes the default route.
  run_ip({"tuntap", "add", "mode", "tun", "name", "tun7"});
  run_ip({"link", "set", "tun7", "up"});
  run_ip({"addr", "add", "10.66.0.1/24", "dev", "tun7"});
  // Replaces the route over v0; a plain add would fail because a default route already exists.
  run_ip({"route", "replace", "default", "dev", "tun7"});
  uint32_t tun = ::if_nametoindex("tun7");
  EXPECT_EQ(best_route_interface_index(net), tun);
  auto t = net.interface_row(tun);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->description, "tun");
  EXPECT_EQ(t->type, kIfTypeTunnel);
  EXPECT_TRUE(detect_vpn_adapter(net));
  EXPECT_EQ(read_connection_medium(net), "ethernet");
  // The interface changed: a new baseline, nothing fed.
  EXPECT_EQ(poll_interface_counters(baseline, false, idle, net), 0u);
  EXPECT_EQ(baseline.index, tun);

  // An alias with a VPN word marks an ordinary link too.
  run_ip({"route", "replace", "default", "via", "10.77.0.2", "dev", "v0"});
  // Shows that v0 is an ordinary link again, so the alias set next is the only thing that can
  // change the answer.
  EXPECT_FALSE(detect_vpn_adapter(net));
  run_ip({"link", "set", "dev", "v0", "alias", "office OpenVPN bridge"});
  EXPECT_TRUE(detect_vpn_adapter(net));
}

}  // namespace
}  // namespace brolt
