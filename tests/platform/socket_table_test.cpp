// Which connections the socket-diagnostics capture treats as staying on the
// machine (over the loopback interface, not counted as usage).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "platform/linux/socket_table.h"
#include "tests/support/child_process.h"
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

// The kernel's TCP states the connection below passes through.
constexpr uint8_t kEstablished = 1, kFinWait2 = 5, kClose = 7, kCloseWait = 8;

struct TcpState {
  uint8_t state = 0;
  uint32_t in_flight = 0;  // segments sent and not yet acknowledged
};

TcpState tcp_state(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return {info.tcpi_state, info.tcpi_unacked};
}

std::optional<TcpSocketBytes> listed(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto all = dump_tcp_bytes();
  EXPECT_TRUE(all) << all.error();
  if (!all) return std::nullopt;
  for (const auto& s : *all)
    if (s.inode == st.st_ino) return s;
  return std::nullopt;
}

void move_bytes(int from, int to, size_t n) {
  std::thread reader([&] {
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(to, buf.data(), std::min(buf.size(), n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, n);
  });
  const std::vector<char> data(n, 'x');
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(from, data.data() + put, n - put);
    if (w <= 0) break;
    put += static_cast<size_t>(w);
  }
  EXPECT_EQ(put, n);
  reader.join();
}

// A connection's counters from the table at each stage of its life, and
// from the kernel's notice of its end: the payload each way, never the SYN
// of the end that opened it nor either FIN.
TEST_F(NetNamespaceTest, ConnectionCountersArePayloadOnly) {
  run_ip({"link", "set", "lo", "up"});
  int notices = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ASSERT_GE(notices, 0);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  ASSERT_EQ(::bind(notices, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  int group = SKNLGRP_INET_TCP_DESTROY;
  ASSERT_EQ(::setsockopt(notices, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group), 0);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addr_len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  ::close(listener);

  constexpr uint64_t kUp = 100000, kDown = 60000;  // client to server, and back
  struct Stage {
    const char* name;
    std::function<void()> act;
    uint8_t client_state, server_state;
    uint64_t up, down;
  };
  const Stage stages[] = {
      {"connected", [] {}, kEstablished, kEstablished, 0, 0},
      {"payload moved",
       [&] {
         move_bytes(client, server, kUp);
         move_bytes(server, client, kDown);
       },
       kEstablished, kEstablished, kUp, kDown},
      {"client's FIN acknowledged", [&] { ::shutdown(client, SHUT_WR); }, kFinWait2, kCloseWait, kUp, kDown},
  };
  uint64_t client_cookie = 0, server_cookie = 0;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.act();
    ASSERT_TRUE(test::eventually([&] {
      const TcpState c = tcp_state(client), s = tcp_state(server);
      return c.state == stage.client_state && s.state == stage.server_state && c.in_flight == 0 && s.in_flight == 0;
    }));
    auto c = listed(client), s = listed(server);
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->sent, stage.up);
    EXPECT_EQ(c->received, stage.down);
    EXPECT_EQ(s->sent, stage.down);
    EXPECT_EQ(s->received, stage.up);
    client_cookie = c->cookie;
    server_cookie = s->cookie;
  }

  // With both FINs acknowledged the sockets leave the table; the kernel's
  // notices of their end carry the same counts.
  ::shutdown(server, SHUT_WR);
  ASSERT_TRUE(test::eventually([&] { return tcp_state(client).state == kClose && tcp_state(server).state == kClose; }));
  EXPECT_FALSE(listed(client) || listed(server));
  ::close(client);
  ::close(server);
  std::map<uint64_t, TcpSocketBytes> ended;
  ASSERT_TRUE(test::eventually([&] {
    alignas(nlmsghdr) char buf[65536];
    ssize_t n;
    while ((n = ::recv(notices, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      std::vector<TcpSocketBytes> got;
      parse_tcp_bytes(buf, static_cast<size_t>(n), got);
      for (const auto& s : got) ended[s.cookie] = s;
    }
    return ended.count(client_cookie) && ended.count(server_cookie);
  }));
  ::close(notices);
  EXPECT_EQ(ended[client_cookie].sent, kUp);
  EXPECT_EQ(ended[client_cookie].received, kDown);
  EXPECT_EQ(ended[server_cookie].sent, kDown);
  EXPECT_EQ(ended[server_cookie].received, kUp);
}

}  // namespace
}  // namespace brolt
