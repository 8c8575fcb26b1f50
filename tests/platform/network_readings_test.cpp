// The Linux readers over a stand-in /proc/sys and sysfs.
#include <gtest/gtest.h>

#include "platform/network_readings.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

// The same paths object is used throughout while the files beneath it change, so each reader has
// to look at the files again on every call rather than keep an earlier answer.
TEST(LinuxProbes, ReadTheKernelsSettings) {
  test::TempDir dir;
  LinuxNetPaths paths{dir / "proc_sys", dir / "net"};
  // Nothing readable: every default.
  EXPECT_EQ(linux_autotuning_level(paths), "normal");
  EXPECT_EQ(linux_congestion_provider(paths), "default");
  EXPECT_FALSE(linux_ecn_enabled(paths));
  EXPECT_EQ(linux_adapter_mtu(paths, "eth0"), 1500u);
  EXPECT_TRUE(linux_rss_enabled(paths, "eth0"));

  test::write_text(dir / "proc_sys/net/ipv4/tcp_moderate_rcvbuf", "0\n");
  test::write_text(dir / "proc_sys/net/ipv4/tcp_congestion_control", "reno\n");
  test::write_text(dir / "proc_sys/net/ipv4/tcp_ecn", "2\n");
  test::write_text(dir / "net/eth0/mtu", "1492\n");
  test::write_text(dir / "net/eth0/queues/rx-0/rps_cpus", "0000,00000000\n");
  EXPECT_EQ(linux_autotuning_level(paths), "disabled");
  EXPECT_EQ(linux_congestion_provider(paths), "newreno");
  // A tcp_ecn of 2 accepts ECN when a peer asks for it but does not request it on outgoing
  // connections, and that counts as off. The value 1, written further down, counts as on.
  EXPECT_FALSE(linux_ecn_enabled(paths));
  EXPECT_EQ(linux_adapter_mtu(paths, "eth0"), 1492u);
  // Joined to the net folder this name would lead to an eth0 beside it, where there is no mtu
  // file; the answer is the default 1500, not the 1492 above.
  EXPECT_EQ(linux_adapter_mtu(paths, "../eth0"), 1500u);
  // One receive queue with an all-zero CPU mask means off. Either a bit in the mask (the 3 below)
  // or a second queue, even with zero masks, turns the answer to on.
  EXPECT_FALSE(linux_rss_enabled(paths, "eth0"));
  test::write_text(dir / "net/eth0/queues/rx-0/rps_cpus", "0000,00000003\n");
  EXPECT_TRUE(linux_rss_enabled(paths, "eth0"));
  test::write_text(dir / "net/eth0/queues/rx-0/rps_cpus", "0\n");
  test::write_text(dir / "net/eth0/queues/rx-1/rps_cpus", "0\n");
  EXPECT_TRUE(linux_rss_enabled(paths, "eth0"));
  test::write_text(dir / "proc_sys/net/ipv4/tcp_ecn", "1\n");
  EXPECT_TRUE(linux_ecn_enabled(paths));

  EXPECT_EQ(parse_ethtool_eee("EEE settings for eth0:\n\tEEE status: enabled - active\n"), true);
  EXPECT_EQ(parse_ethtool_eee("EEE settings for eth0:\n\tEEE status: disabled\n"), false);
  // The result has three states: "not supported" and output without a status line are unknown, not
  // false.
  EXPECT_EQ(parse_ethtool_eee("EEE settings for eth0:\n\tEEE status: not supported\n"), std::nullopt);
  EXPECT_EQ(parse_ethtool_eee("netlink error: Operation not supported\n"), std::nullopt);
}

}  // namespace
}  // namespace brolt
