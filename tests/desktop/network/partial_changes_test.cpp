// A preset where some changes cannot be made, for real: a fresh network
// namespace with one routed veth, the real helper run directly (the test is
// root, so no prompt), and no resolvectl, nmcli or ethtool to be found. The
// DNS and EEE changes fail, the DNS flush has nothing to flush, auto-tuning
// and the policy take effect: only those two may be listed, recorded and put
// back, and the DNS readings must show the system's servers.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "common/files.h"
#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_presets.h"
#include "desktop/core/network/optimizer_probes.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "desktop/core/network/system_dns.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/net_namespace.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

class PartialChanges : public test::NetNamespaceTest {
 protected:
  void SetUp() override {
    test::NetNamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "the helper needs root";
    // Where a machine has them, they are covered by an empty file in this
    // test's own mount namespace: they cannot start, and nothing reaches the
    // host's resolver or NetworkManager.
    test::write_text(dir_ / "absent", "");
    ::chmod((dir_ / "absent").c_str(), 0644);
    std::set<fs::path> covered;
    for (const char* name : {"resolvectl", "nmcli", "ethtool"}) {
      for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::error_code ec;
        fs::path real = fs::canonical(fs::path(folder) / name, ec);
        if (ec || !covered.insert(real).second) continue;
        ASSERT_EQ(::mount((dir_ / "absent").c_str(), real.c_str(), nullptr, MS_BIND, nullptr), 0)
            << real << ": " << std::strerror(errno);
      }
    }
    run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
    run_ip({"link", "set", "v0", "up"});
    run_ip({"link", "set", "v1", "up"});
    run_ip({"addr", "add", "10.79.0.1/24", "dev", "v0"});
    run_ip({"route", "add", "default", "via", "10.79.0.2", "dev", "v0"});
    test::write_text(dir_ / "resolv.conf", "nameserver 10.79.0.53\n");
    // Auto-tuning off, so that both the apply and the revert change it.
    test::write_text("/proc/sys/net/ipv4/tcp_moderate_rcvbuf", "0\n");
  }

  std::unique_ptr<NetworkTools> tools() {
    LinuxToolsEnv env{.runner = system_process_runner(), .registry = registry_, .net = system_net_info()};
    env.link = [] { return AdapterLink{10000.0, "ethernet"}; };
    env.resolv_conf = dir_ / "resolv.conf";
    env.launch = HelperLaunch{BROLT_NETOPS_HELPER_BIN, "/nonexistent/pkexec"};
    env.elevated = true;
    env.mtu_probe_target = "10.79.0.2";
    return make_linux_network_tools(std::move(env));
  }

  static std::string moderate_rcvbuf() { return test::read_text("/proc/sys/net/ipv4/tcp_moderate_rcvbuf"); }

  test::DataDirFixture data_;
  test::TempDir dir_;
  MemoryRegistry registry_;
};

TEST_F(PartialChanges, OnlyWhatTookEffectIsListedRecordedAndReverted) {
  auto t = tools();
  FakeClock clock;
  OptimizerEnv env{*t, registry_, clock};
  ASSERT_EQ(t->active_adapter().friendly_name, "v0");

  auto applied = apply_optimizer_preset(env, "gaming", std::nullopt);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_TRUE(applied->snapshot_taken);
  EXPECT_EQ(applied->applied_actions,
            (std::vector<std::string>{"Disabled Windows Update P2P Internet uploads (stops ping spikes)",
                                      "Verified TCP Auto-Tuning is set to Normal"}));
  ASSERT_EQ(applied->failed_actions.size(), 3u);
  EXPECT_EQ(applied->failed_actions[0].action, "Applied Ultra-Low Latency Anycast DNS (1.1.1.1, 1.0.0.1)");
  EXPECT_EQ(applied->failed_actions[0].error.rfind("resolvectl: ", 0), 0u) << applied->failed_actions[0].error;
  EXPECT_EQ(applied->failed_actions[1].action, "Disabled Energy-Efficient Ethernet micro-sleep on adapter");
  EXPECT_EQ(applied->failed_actions[1].error.rfind("ethtool: ", 0), 0u) << applied->failed_actions[1].error;
  EXPECT_EQ(applied->failed_actions[2],
            (FailedAction{"Flushed Windows DNS resolver cache", "no resolver cache on this system"}));
  json answer = json::parse(to_json(*applied).text);
  EXPECT_EQ(answer["failed_actions"][2],
            json({{"action", "Flushed Windows DNS resolver cache"}, {"error", "no resolver cache on this system"}}));

  // The system as it is: auto-tuning and the policy changed, DNS did not.
  EXPECT_EQ(moderate_rcvbuf(), "1\n");
  EXPECT_EQ(registry_.get_dword(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode"), 1u);
  EXPECT_EQ(read_active_optimizer_preset(), "gaming");
  EXPECT_EQ(read_optimizer_changed_settings(), (std::vector<std::string>{"delivery_optimization", "tcp_autotuning"}));
  const auto guid = t->active_adapter().adapter_guid;
  ASSERT_TRUE(guid);
  EXPECT_FALSE(registry_.key_exists(Hive::LocalMachine, std::string(kTcpipInterfacesKey) + "\\" + *guid));
  SystemDnsInfo dns = read_system_dns_info(*t);
  EXPECT_EQ(dns.current_dns, std::vector<std::string>{"10.79.0.53"});
  EXPECT_TRUE(dns.is_dhcp);
  OptimizerAudit audit = build_optimizer_audit(*t);
  EXPECT_EQ(audit.dns_provider, "Automatic (Router / ISP DHCP)");
  EXPECT_EQ(audit.tcp_autotuning_level, "normal");
  EXPECT_FALSE(audit.delivery_optimization_p2p);

  // The revert puts back the two that changed and never touches DNS.
  auto reverted = revert_optimizer_preset(env);
  ASSERT_TRUE(reverted) << reverted.error();
  EXPECT_EQ(reverted->restored_actions, (std::vector<std::string>{"Restored Windows Delivery Optimization to default",
                                                                  "Restored TCP Auto-Tuning to disabled"}));
  EXPECT_EQ(reverted->failed_actions,
            (std::vector<FailedAction>{{"Flushed DNS resolver cache", "no resolver cache on this system"}}));
  EXPECT_EQ(moderate_rcvbuf(), "0\n");
  EXPECT_FALSE(registry_.get_value(Hive::LocalMachine, kDeliveryOptimizationKey, "DODownloadMode"));
  EXPECT_FALSE(fs::exists(optimizer_snapshot_path()));
  EXPECT_EQ(read_optimizer_changed_settings(), std::nullopt);
  EXPECT_EQ(read_active_optimizer_preset(), std::nullopt);
}

// What the revert cannot put back keeps its restore point, and a second
// revert tries only that.
TEST_F(PartialChanges, WhatARevertCouldNotPutBackStaysForTheNext) {
  auto t = tools();
  FakeClock clock;
  OptimizerEnv env{*t, registry_, clock};
  ASSERT_TRUE(apply_optimizer_preset(env, "gaming", std::nullopt));
  // As if the DNS change had taken effect: its restore now fails for real.
  write_optimizer_changed_settings(std::vector<std::string>{"dns", "tcp_autotuning"});

  auto first = revert_optimizer_preset(env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->restored_actions, std::vector<std::string>{"Restored TCP Auto-Tuning to disabled"});
  ASSERT_EQ(first->failed_actions.size(), 2u);
  EXPECT_EQ(first->failed_actions[0].action, "Restored DNS to Automatic (DHCP)");
  EXPECT_EQ(moderate_rcvbuf(), "0\n");
  EXPECT_TRUE(fs::exists(optimizer_snapshot_path()));
  EXPECT_EQ(read_optimizer_changed_settings(), std::vector<std::string>{"dns"});
  EXPECT_EQ(read_active_optimizer_preset(), "gaming");

  // Nothing of the second one takes effect, and nothing is dropped.
  auto second = revert_optimizer_preset(env);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->restored_actions.empty());
  ASSERT_EQ(second->failed_actions.size(), 2u);
  EXPECT_EQ(second->failed_actions[0].error.rfind("resolvectl: ", 0), 0u) << second->failed_actions[0].error;
  EXPECT_TRUE(fs::exists(optimizer_snapshot_path()));
  EXPECT_EQ(read_optimizer_changed_settings(), std::vector<std::string>{"dns"});
}

}  // namespace
}  // namespace brolt
