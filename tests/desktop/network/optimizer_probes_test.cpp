// The probes: the Windows tools' recorded answers through the Windows
// backend, and the provider names.
#include <gtest/gtest.h>

#include "desktop/core/network/optimizer_probes.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// Each reader looks for its own line in netsh's text and takes what follows the colon, trimmed and
// in lower case. The first checks use the machine's default recorded answers.
TEST(WindowsProbes, ReadNetshByTheLineRule) {
  test::WindowsMachine m;
  EXPECT_EQ(m.tools->tcp_autotuning_level(), "normal");
  EXPECT_TRUE(m.tools->rss_enabled());
  EXPECT_FALSE(m.tools->ecn_enabled());
  EXPECT_EQ(m.tools->congestion_provider(), "cubic");

  struct Case {
    std::string text;
    std::string level;
    bool rss, ecn;
    std::string provider;
  };
  // The provider differs from the level in one point: its empty first line is passed over and the
  // later one gives ctcp. Text in another language matches nothing and yields the defaults:
  // normal, RSS on, ECN off, provider default.
  const std::vector<Case> cases = {
      {"Receive Window Auto-Tuning Level    : Experimental\nECN Capability : Enabled\n", "experimental", true, true,
       "default"},
      // An empty value still decides; a line without ':' gives none.
      {"Receive Window Auto-Tuning Level\nautotuninglevel :\nauto-tuning level : normal\n", "", true, false, "default"},
      {"Receive-Side Scaling State : disabled:extra\n", "normal", false, false, "default"},
      {"Congestion Control Provider :\r\nAdd-On Congestion Control Provider : CTCP\r\n", "normal", true, false, "ctcp"},
      {"Niveau de réglage automatique : normal\n", "normal", true, false, "default"},
  };
  // Every text goes through all four readers, so each row also pins the defaults for the settings
  // it does not mention.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_autotuning_level(c.text), c.level) << c.text;
    EXPECT_EQ(parse_rss_enabled(c.text), c.rss) << c.text;
    EXPECT_EQ(parse_ecn_enabled(c.text), c.ecn) << c.text;
    EXPECT_EQ(parse_congestion_provider(c.text), c.provider) << c.text;
  }

  // A netsh run that fails gives the same answer as text without a matching line.
  m.runner.push(fail("not found"));
  EXPECT_EQ(m.tools->tcp_autotuning_level(), "normal");
}

TEST(WindowsProbes, SubinterfaceMtuBelongsToTheAliasItself) {
  // The alias has to match as a whole. "Ethernet" gives 1500 although "Ethernet 2", with 1400,
  // contains it.
  EXPECT_EQ(parse_subinterface_mtu(test::kSubinterfaces, "Ethernet"), 1500u);
  EXPECT_EQ(parse_subinterface_mtu(test::kSubinterfaces, "Ethernet 2"), 1400u);
  // This is the largest 32-bit unsigned value, so the reader must not go through a signed 32-bit
  // number.
  EXPECT_EQ(parse_subinterface_mtu(test::kSubinterfaces, "Loopback Pseudo-Interface 1"), 4294967295u);
  EXPECT_EQ(parse_subinterface_mtu(test::kSubinterfaces, "Wi-Fi"), 1500u);
  EXPECT_EQ(parse_subinterface_mtu("  +1480  1  0  0  Ethernet\n", "Ethernet"), 1480u);
  EXPECT_EQ(parse_subinterface_mtu("Ethernet has no numbers\n  9000  1  0  0  Ethernet\n", "Ethernet"), 9000u);
  test::WindowsMachine m;
  EXPECT_EQ(m.tools->current_mtu(std::nullopt), 1500u);
  EXPECT_EQ(m.tools->current_mtu("Ethernet 2"), 1400u);
  // Two questions but one run: without an alias the answer is 1500 and netsh is not started.
  EXPECT_EQ(m.count_runs("netsh", "subinterfaces"), 1);
}

TEST(WindowsProbes, PathMtuNeedsAFragmentAnswerThenAReply) {
  struct Case {
    std::string first, second;
    std::uint32_t mtu;
    int pings;
  };
  // The IPv4 and ICMP headers add 28 bytes, so a payload of 1472 fills 1500 and one of 1464 fills
  // 1492. A timeout on the first ping proves nothing about size, so 1500 stands and no second ping
  // is sent. If the smaller one gets no reply either, 1500 stands too.
  const std::vector<Case> cases = {
      {test::kPingFragment, test::kPingReply1464, 1492, 2},
      {test::kPingTimeout, test::kPingReply1464, 1500, 1},
      {test::kPingReply1472, test::kPingReply1464, 1500, 1},
      {test::kPingFragment, test::kPingTimeout, 1500, 2},
  };
  for (const auto& c : cases) {
    test::WindowsMachine m;
    m.ping_1472 = c.first;
    m.ping_1464 = c.second;
    EXPECT_EQ(m.tools->optimal_mtu(), c.mtu);
    auto calls = m.runner.calls();
    ASSERT_EQ(static_cast<int>(calls.size()), c.pings);
    // The -f option forbids fragmentation; without it a packet that is too large would be split
    // and still answered.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "1", "-w", "500", "-f", "-l", "1472", "1.1.1.1"}));
  }
}

TEST(WindowsProbes, EnergyEfficientEthernetQuotesTheAlias) {
  test::WindowsMachine m;
  EXPECT_EQ(m.tools->eee_enabled(std::nullopt), std::nullopt);
  // Without an alias there is nothing to ask about, so PowerShell is not started.
  EXPECT_TRUE(m.runner.calls().empty());
  EXPECT_EQ(m.tools->eee_enabled("Bob's LAN"), true);
  EXPECT_EQ(m.runner.calls()[0].args[3],
            "(Get-NetAdapterAdvancedProperty -Name 'Bob''s LAN' -ErrorAction SilentlyContinue | Where-Object { "
            "$_.DisplayName -match 'Energy-Efficient|Green Ethernet' } | Select-Object -First 1).DisplayValue");
  // Only the two English words decide, whatever their case. Empty or translated text gives no
  // value, which keeps "unknown" apart from "off".
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<bool>>>{
           {" Disabled\r\n", false}, {"ENABLED", true}, {"", std::nullopt}, {"Désactivé", std::nullopt}}) {
    EXPECT_EQ(parse_eee_display_value(text), want) << text;
  }
}

TEST(Probes, DeliveryOptimizationPolicy) {
  struct Case {
    std::optional<RegValue> value;
    bool p2p;
  };
  // P2P counts as on when the policy is missing, and for 2 and 3; 0, 1 and 99 turn it off. Only a
  // 32-bit value is read, so a 1 stored as text or as 64 bits counts as missing.
  const std::vector<Case> cases = {{std::nullopt, true},
                                   {RegValue{uint32_t{1}}, false},
                                   {RegValue{uint32_t{0}}, false},
                                   {RegValue{uint32_t{2}}, true},
                                   {RegValue{uint32_t{3}}, true},
                                   {RegValue{uint32_t{99}}, false},
                                   {RegValue{std::string("1")}, true},
                                   {RegValue{uint64_t{1}}, true}};
  for (const auto& c : cases) {
    MemoryRegistry reg;
    if (c.value) {
      ASSERT_TRUE(reg.set_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode", *c.value));
    }
    EXPECT_EQ(read_delivery_optimization_p2p(reg), c.p2p);
  }
}

TEST(Probes, NamesTheDnsProvider) {
  struct Case {
    std::vector<std::string> servers;
    bool dhcp;
    std::string name;
  };
  // DHCP wins over any address, and a known server is found even behind an unknown one. AdGuard is
  // matched by the start of the address: "94.140.15." is enough, while "94.140.1" is too short and
  // stays custom.
  const std::vector<Case> cases = {
      {{"1.1.1.1"}, true, "Automatic (Router / ISP DHCP)"},
      {{}, false, "Automatic (DHCP)"},
      {{"192.168.1.1", "8.8.8.8"}, false, "Google (8.8.8.8)"},
      {{"1.0.0.1"}, false, "Cloudflare (1.1.1.1)"},
      {{"149.112.112.112", "1.1.1.1"}, false, "Quad9"},
      {{"94.140.14.14"}, false, "AdGuard DNS"},
      {{"94.140.15."}, false, "AdGuard DNS"},
      {{"94.140.1"}, false, "Custom (94.140.1)"},
      {{"10.0.0.1", "10.0.0.2"}, false, "Custom (10.0.0.1, 10.0.0.2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_provider_name(c.servers, c.dhcp), c.name);
}

}  // namespace
}  // namespace brolt
