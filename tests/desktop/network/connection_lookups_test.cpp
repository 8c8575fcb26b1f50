// Connection profile and active adapter lookups over recorded output and an
// injected interface list.
#include <gtest/gtest.h>

#include "desktop/core/network/connection_lookups.h"
#include "platform/testing/fake_process_runner.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The output holds four fields separated by ";;;": profile name, cost, adapter id and a wireless
// flag. Three fields are too few and give no profile, while a fifth is ignored. Fields are
// trimmed, blank ones become absent, and the adapter id is put in upper case and braces, so
// 3f2a-bc becomes {3F2A-BC}. Variable and fixed costs count as metered; unrestricted and unknown
// do not.
TEST(ConnectionProfile, ParsesTheScriptOutput) {
  struct Case {
    std::string out;
    std::optional<std::string> cost;  // nullopt: absent
    bool metered = false, wlan = false;
    std::optional<std::string> adapter, name;
  };
  const std::vector<Case> cases = {
      {"Home;;;Variable;;;3f2a-bc;;;True\r\n", "variable", true, true, "{3F2A-BC}", "Home"},
      {"Office;;;FIXED;;;ID;;;false", "fixed", true, false, "{ID}", "Office"},
      {" Cafe ;;; Unrestricted ;;; ;;;TRUE;;;extra", "unrestricted", false, true, std::nullopt, "Cafe"},
      {";;;Unknown;;;x;;;no", "unknown", false, false, "{X}", std::nullopt},
      {"", std::nullopt},
      {"  \r\n", std::nullopt},
      {"Home;;;Fixed;;;id", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse_connection_profile(c.out);
    ASSERT_EQ(p.has_value(), c.cost.has_value()) << c.out;
    // A case that expects no profile has no cost either, so both optionals must be skipped here
    // before they are read.
    if (!p) continue;
    EXPECT_EQ(p->cost_type, *c.cost) << c.out;
    EXPECT_EQ(p->is_metered, c.metered) << c.out;
    EXPECT_EQ(p->is_wlan, c.wlan) << c.out;
    EXPECT_EQ(p->adapter_id, c.adapter) << c.out;
    EXPECT_EQ(p->profile_name, c.name) << c.out;
  }

  FakeProcessRunner runner;
  runner.push_output(0, "Home;;;Fixed;;;a;;;False\r\n");
  auto p = query_connection_profile_windows(runner);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_metered);
  EXPECT_EQ(runner.calls()[0].args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", kConnectionProfileScript}));
  // The text is the same valid line as before; only the exit status differs, and that alone must
  // discard it.
  runner.push_output(1, "Home;;;Fixed;;;a;;;False\r\n");
  EXPECT_FALSE(query_connection_profile_windows(runner));
}

TEST(ConnectionProfile, ReadsNetworkManagersView) {
  // A guessed "yes" counts as metered and is reported with the cost "fixed", since this source
  // only says whether the link is metered.
  auto wifi = parse_nmcli_device(
      "GENERAL.TYPE:wifi\nGENERAL.CONNECTION:Home 5G\nGENERAL.CON-UUID:0a1b2c3d-4e5f-6789-abcd-ef0123456789\n"
      "GENERAL.METERED:yes (guessed)\n");
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi->cost_type, "fixed");
  EXPECT_TRUE(wifi->is_metered);
  EXPECT_TRUE(wifi->is_wlan);
  EXPECT_EQ(wifi->adapter_id, "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}");
  auto wired = parse_nmcli_device("GENERAL.TYPE:ethernet\nGENERAL.CONNECTION:Wired\nGENERAL.METERED:no\n");
  ASSERT_TRUE(wired);
  EXPECT_EQ(wired->cost_type, "unrestricted");
  EXPECT_FALSE(wired->is_metered);
  EXPECT_EQ(parse_nmcli_device("GENERAL.CONNECTION:W\nGENERAL.METERED:unknown\n")->cost_type, "unknown");
  // nmcli prints two dashes for an empty value, so this device has no active connection and yields
  // no profile.
  EXPECT_FALSE(parse_nmcli_device("GENERAL.TYPE:ethernet\nGENERAL.CONNECTION:--\n"));
}

TEST(ActiveAdapter, PrefersTheBestInterfaceAmongUpAdaptersWithAGateway) {
  // The two flags are up and has-gateway, and the last number is the interface index that the best
  // value is compared with.
  AdapterEntry hostonly{"vboxnet0", "{A}", true, false, 3};
  AdapterEntry eth{"eth0", "{B}", true, true, 5};
  AdapterEntry wlan{"wlan0", "{C}", true, true, 7};
  AdapterEntry down{"eth1", "{D}", false, true, 9};
  auto pick = [](std::vector<AdapterEntry> list, std::optional<uint32_t> best) {
    return choose_active_adapter(list, best).friendly_name;
  };
  EXPECT_EQ(pick({hostonly, eth, wlan}, 7u), "wlan0");
  // With no best index, the first adapter in list order that is up and has a gateway wins.
  EXPECT_EQ(pick({hostonly, eth, wlan}, std::nullopt), "eth0");
  EXPECT_EQ(pick({hostonly, eth, wlan}, 3u), "eth0");  // no gateway: never chosen
  // Being the best interface does not help an adapter that is down, and the other one has no
  // gateway, so nothing is chosen.
  EXPECT_EQ(pick({down, hostonly}, 9u), std::nullopt);
  EXPECT_EQ(pick({}, 1u), std::nullopt);
}

TEST(ActiveAdapter, ReadsLinuxInterfacesAndRoutes) {
  test::TempDir sys, proc;
  auto iface = [&](const std::string& name, const std::string& state, const std::string& flags, int index,
                   const std::string& mac) {
    test::write_text(sys / name / "operstate", state + "\n");
    test::write_text(sys / name / "flags", flags + "\n");
    test::write_text(sys / name / "ifindex", std::to_string(index) + "\n");
    test::write_text(sys / name / "address", mac + "\n");
  };
  iface("lo", "unknown", "0x9", 1, "00:00:00:00:00:00");
  iface("eth0", "up", "0x1003", 2, "52:54:00:ab:cd:ef");
  // Tunnels often report their state as "unknown". The lowest bit of 0x91 marks the interface as
  // up, and the missing hardware address forces another source for its id.
  iface("wg0", "unknown", "0x91", 4, "");
  // Addresses are hexadecimal in little-endian byte order, so 0102A8C0 is 192.168.2.1. Only the
  // first row is a default route with a gateway; the second is the local network.
  test::write_text(proc / "net" / "route",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                   "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n"
                   "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\n");
  // An IPv6 default route through fe80::1. It is the only route for wg0, so that adapter's gateway
  // can be found only by reading this file too.
  test::write_text(
      proc / "net" / "ipv6_route",
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003     wg0\n");
  auto list = linux_adapters(sys.path(), proc.path());
  ASSERT_EQ(list.size(), 3u);
  // The order follows the interface index; sorting by name would put eth0 first.
  EXPECT_EQ(list[0].friendly_name, "lo");
  EXPECT_FALSE(list[0].has_gateway);
  EXPECT_TRUE(list[1].up);
  EXPECT_TRUE(list[1].has_gateway);
  // The hardware address fills the last twelve digits of the id. For wg0, which has none, the
  // interface index 4 takes that place.
  EXPECT_EQ(list[1].adapter_guid, "{00000000-0000-0000-0000-525400ABCDEF}");
  EXPECT_TRUE(list[2].up);
  EXPECT_TRUE(list[2].has_gateway);
  EXPECT_EQ(list[2].adapter_guid, "{00000000-0000-0000-0000-000000000004}");
  EXPECT_EQ(choose_active_adapter(list, 4u).friendly_name, "wg0");
  EXPECT_EQ(choose_active_adapter(list, std::nullopt).friendly_name, "eth0");
}

}  // namespace
}  // namespace brolt
