// Which connections the socket-diagnostics capture treats as staying on the
// machine (over the loopback interface, not counted as usage).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/linux/socket_table.h"
#include "tests/support/net_namespace.h"

namespace brolt {
namespace {

InetAddress parse(const std::string& text) {
  InetAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.bytes.data()), 1) << text;
    a.family = AF_INET6;
  }
  return a;
}

TEST(SocketTable, WhichPeersStayOnTheMachine) {
  const std::vector<InetAddress> own = {parse("127.0.0.1"), parse("::1"), parse("192.0.2.2"), parse("fd00::2"),
                                        parse("fe80::fc:ff:fe00:1")};
  struct Case {
    const char* peer;
    bool stays;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},  // all of 127.0.0.0/8, assigned or not
      {"0.0.0.0", true},          // connecting to it reaches this machine
      {"::1", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},  // an IPv6 socket's view of an IPv4 peer
      {"::ffff:192.0.2.2", true},
      {"192.0.2.2", true},  // the machine's own addresses
      {"fd00::2", true},
      {"fe80::fc:ff:fe00:1", true},
      {"192.0.2.1", false},
      {"128.0.0.1", false},
      {"1.1.1.1", false},
      {"::ffff:1.1.1.1", false},
      {"fd00::1", false},
      {"::2", false},
      {"2606:4700:4700::1111", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stays_on_machine(parse(c.peer), own), c.stays) << c.peer;
  // An unknown family is never taken for local.
  EXPECT_FALSE(stays_on_machine(InetAddress{}, own));
}

using test::NetNamespaceTest;

// The addresses are read from the system as they are now.
TEST_F(NetNamespaceTest, OwnAddressesFollowTheInterfaces) {
  const InetAddress v4 = parse("10.88.0.1"), v6 = parse("fd00:88::1");
  EXPECT_FALSE(stays_on_machine(v4, own_addresses()));
  run_ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
  run_ip({"addr", "add", "10.88.0.1/24", "dev", "v0"});
  run_ip({"addr", "add", "fd00:88::1/64", "dev", "v0", "nodad"});
  run_ip({"link", "set", "v0", "up"});
  auto own = own_addresses();
  EXPECT_TRUE(stays_on_machine(v4, own));
  EXPECT_TRUE(stays_on_machine(v6, own));
  EXPECT_FALSE(stays_on_machine(parse("10.88.0.2"), own));
}

}  // namespace
}  // namespace brolt
