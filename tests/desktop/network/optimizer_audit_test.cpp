// The audit over machine states: what it reports, how many changes it counts,
// and the record's exact form.
#include <cmath>

#include <gtest/gtest.h>

#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_probes.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "tests/desktop/network/windows_machine.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(OptimizerAudit, StatesAndTheirCount) {
  struct Case {
    std::string name;
    std::function<void(test::WindowsMachine&)> setup;
    std::function<void(const OptimizerAudit&)> check;
  };
  // The registry key of the recorded adapter's own TCP/IP settings. The row that writes NameServer
  // captures this string by reference, so it has to outlive the table.
  const std::string tcpip = std::string(kTcpipInterfacesKey) + "\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
  const std::vector<Case> cases = {
      {"no adapter",
       [](test::WindowsMachine& m) {
         // Without an adapter there is nothing to ask about Energy-Efficient Ethernet, so that
         // field is empty rather than false.
         m.adapter = {};
         // A ping with 1472 bytes of data makes a 1500-byte packet once 28 bytes of IP and ICMP
         // headers are added. The recorded reply says it would need fragmenting, so the best MTU
         // must come out below 1500.
         m.ping_1472 = test::kPingFragment;
       },
       [](const OptimizerAudit& a) {
         EXPECT_EQ(a.adapter_name, std::nullopt);
         EXPECT_EQ(a.eee_enabled, std::nullopt);
         EXPECT_EQ(a.current_mtu, 1500u);
         EXPECT_EQ(a.optimal_mtu, 1492u);  // the probe still runs
         EXPECT_FALSE(a.is_mtu_optimal);
       }},
      {"100 Mbit/s ethernet",
       [](test::WindowsMachine& m) {
         // A speed of 100 Mbit/s counts as a bottleneck on a cable, but the same speed over Wi-Fi
         // in the next row does not.
         m.link = {100.0, "ethernet"};
       },
       [](const OptimizerAudit& a) { EXPECT_TRUE(a.is_link_bottlenecked); }},
      {"100 Mbit/s wifi",
       [](test::WindowsMachine& m) {
         m.link = {100.0, "wifi"};
       },
       [](const OptimizerAudit& a) { EXPECT_FALSE(a.is_link_bottlenecked); }},
      {"ethernet of unknown speed",
       [](test::WindowsMachine& m) {
         // An unknown speed is no evidence of a slow link, so it must not raise the flag.
         m.link = {std::nullopt, "ethernet"};
       },
       [](const OptimizerAudit& a) { EXPECT_FALSE(a.is_link_bottlenecked); }},
      {"ethernet speed not a number",
       [](test::WindowsMachine& m) {
         // Not-a-number is turned into no value. It has no form in JSON, and comparisons with it
         // are false, so it must not travel on as a speed.
         m.link = {std::nan(""), "ethernet"};
       },
       [](const OptimizerAudit& a) {
         EXPECT_EQ(a.link_speed_mbps, std::nullopt);
         EXPECT_FALSE(a.is_link_bottlenecked);
       }},
      {"everything where the presets put it",
       [&](test::WindowsMachine& m) {
         m.netsh_global =
             "Receive-Side Scaling State : enabled\nReceive Window Auto-Tuning Level : normal\n"
             "ECN Capability : enabled\n";
         (void)m.registry.set_value(Hive::LocalMachine, tcpip, "NameServer", std::string("1.1.1.1 8.8.8.8"));
         (void)m.registry.set_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode", uint32_t{1});
         m.eee_value = "Disabled";
       },
       [](const OptimizerAudit& a) {
         EXPECT_EQ(a.dns_provider, "Cloudflare (1.1.1.1)");
         // Zero shows that no check keeps counting a setting which already has its wanted value.
         EXPECT_EQ(a.optimizations_available_count, 0u);
       }},
      {"a fresh system",
       [](test::WindowsMachine& m) {
         // With no supplemental output the provider is reported as default, which counts as one
         // possible change.
         m.netsh_supplemental = "";
         // The recorded output ends in a carriage return and a line feed; the address in the audit
         // must not carry them.
         m.dns_fallback = "192.168.1.1\r\n";
       },
       [](const OptimizerAudit& a) {
         EXPECT_EQ(a.congestion_provider, "default");
         EXPECT_TRUE(a.is_dhcp_dns);
         EXPECT_EQ(a.current_dns, std::vector<std::string>{"192.168.1.1"});
         EXPECT_EQ(a.dns_provider, "Automatic (Router / ISP DHCP)");
         // default provider, DHCP, ECN off, EEE on, peering on
         EXPECT_EQ(a.optimizations_available_count, 5u);
       }},
      {"metered Wi-Fi", [](test::WindowsMachine& m) { m.profile = test::profile_line("Home", "Variable", true); },
       [](const OptimizerAudit& a) { EXPECT_TRUE(a.metered_connection); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and machine are made anew for each row, so a registry value set by one row cannot
    // affect the next. The audit is built only after the row's setup has run.
    test::DataDirFixture data;
    test::WindowsMachine m;
    c.setup(m);
    c.check(build_optimizer_audit(*m.tools));
  }
}

TEST(OptimizerAudit, RecordFormAndRestorePoint) {
  test::DataDirFixture data;
  test::WindowsMachine m;
  test::write_text(config_path(), "{\"active_optimizer_preset\": \"gaming\"}");
  // The restore point exists but its text is cut off. The audit must report it as missing and go
  // on, since a file that cannot be read offers nothing to restore.
  test::write_text(optimizer_snapshot_path(), "{\"timestamp\": \"broken");
  // The text is compared whole, so key order, nulls and the decimal in 1000.0 are part of the
  // form. The count of 4 comes from DHCP DNS, ECN off, Energy-Efficient Ethernet on and peering
  // on. The fresh system above has 5 because its congestion provider is also the default.
  EXPECT_EQ(to_json(build_optimizer_audit(*m.tools)).text,
            "{\"adapter_name\":\"Ethernet\",\"adapter_type\":\"ethernet\",\"link_speed_mbps\":1000.0,"
            "\"is_link_bottlenecked\":false,\"current_dns\":[],\"is_dhcp_dns\":true,"
            "\"dns_provider\":\"Automatic (Router / ISP DHCP)\",\"metered_connection\":false,"
            "\"delivery_optimization_p2p\":true,\"tcp_autotuning_level\":\"normal\",\"is_autotuning_optimal\":true,"
            "\"eee_enabled\":true,\"active_preset\":\"gaming\",\"has_restore_snapshot\":false,"
            "\"last_snapshot_time\":null,\"congestion_provider\":\"cubic\",\"is_congestion_optimal\":true,"
            "\"rss_enabled\":true,\"ecn_enabled\":false,\"current_mtu\":1500,\"optimal_mtu\":1500,"
            "\"is_mtu_optimal\":true,\"optimizations_available_count\":4}");

  NetworkOptimizerSnapshot s;
  s.timestamp = "2025-06-11T12:36:00+03:00";
  s.applied_preset = "auto";
  s.tcp_autotuning = "normal";
  // Takes the broken file away so that the write below starts without an earlier restore point.
  fs::remove(optimizer_snapshot_path());
  ASSERT_TRUE(write_optimizer_snapshot(s));
  auto a = build_optimizer_audit(*m.tools);
  EXPECT_TRUE(a.has_restore_snapshot);
  // The time comes back as it was stored, with its +03:00 offset, and is not converted to another
  // zone.
  EXPECT_EQ(a.last_snapshot_time, "2025-06-11T12:36:00+03:00");
}

}  // namespace
}  // namespace brolt
