/*
 * Tests a TCP listener on the loopback interface that reports which account owns the other end of
 * a connection. Three of the tests follow one path: bind a port from a per-process range, connect
 * a real client, take the connection with accept and compare its peer_uid with what is known of
 * the client. Where client and accept share a thread the connect comes first, which works because
 * the kernel finishes the handshake in the listen queue. The last test covers the choice of port
 * and the waking of a blocked accept.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/loopback_listener.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// A free range of our own per test process, below the ephemeral ports.
uint16_t test_port_base() { return static_cast<uint16_t>(21000 + (getpid() * 11) % 11000); }

// Neighbouring process ids give bases 11 apart, so these ranges of about 20 ports can overlap. The
// listener may then take a later port, and callers must use port() rather than the base.
std::unique_ptr<LoopbackListener> listen_somewhere() {
  uint16_t base = test_port_base();
  return LoopbackListener::bind_first_free(base, static_cast<uint16_t>(base + 20), {});
}

int connect_v4(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int connect_v4_mapped(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  a.sin6_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(LoopbackListenerTest, NamesTheAccountOfALiveConnection) {
  auto listener = listen_somewhere();
  ASSERT_TRUE(listener);
  for (auto connect : {connect_v4, connect_v4_mapped}) {
    int client = connect(listener->port());
    auto conn = listener->accept(5s);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->peer_uid, geteuid());
    // Still named after the client sent its request and half-closed.
    ::send(client, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(loopback_peer_uid(conn->fd), geteuid());
    ::close(conn->fd);
    ::close(client);
  }
}

// A peer that is gone by the time the connection is taken is nobody's: its
// reset or closed end keeps no owner (and a time-wait remnant says uid 0).
TEST(LoopbackListenerTest, APeerThatIsGoneIsUnknown) {
  auto listener = listen_somewhere();
  ASSERT_TRUE(listener);
  for (bool reset : {true, false}) {
    int client = connect_v4(listener->port());
    ::send(client, "POST /handoff HTTP/1.1\r\n\r\n{}", 29, MSG_NOSIGNAL);
    if (reset) {
      // Linger on with zero seconds makes close send a reset; in the other round close ends the
      // connection with an ordinary FIN.
      linger l{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(client);
    // Lets the close take effect while the connection still waits in the listen queue, so accept
    // hands over one whose client has already gone.
    std::this_thread::sleep_for(50ms);
    auto conn = listener->accept(5s);
    ASSERT_TRUE(conn) << reset;
    EXPECT_EQ(conn->peer_uid, std::nullopt) << (reset ? "reset" : "closed");
    ::close(conn->fd);
  }
}

TEST(LoopbackListenerTest, NamesAnotherAccount) {
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  auto listener = listen_somewhere();
  ASSERT_TRUE(listener);
  test::TempDir dir;
  const fs::path tool = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-traffic";
  test::ChildProcess other({"/usr/bin/setpriv", "--reuid=65534", "--regid=100", "--clear-groups", tool.string(), "held",
                            "127.0.0.1", std::to_string(listener->port()), "0", "0"},
                           {}, dir.path());
  auto conn = listener->accept(10s);
  ASSERT_TRUE(conn) << other.err();
  EXPECT_EQ(conn->peer_uid, 65534u);
  ::close(conn->fd);
  other.signal(SIGTERM);
  other.wait(5s);
}

TEST(LoopbackListenerTest, TakesTheFirstFreePortOutsideTheSkipList) {
  uint16_t base = test_port_base();
  // With base free, a gets it. b then finds base taken, passes over base + 1 because it is on the
  // skip list, and gets base + 2.
  auto a = LoopbackListener::bind_first_free(base, static_cast<uint16_t>(base + 3), {static_cast<uint16_t>(base + 1)});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port(), base);
  auto b = LoopbackListener::bind_first_free(base, static_cast<uint16_t>(base + 3), {static_cast<uint16_t>(base + 1)});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->port(), base + 2);
  EXPECT_FALSE(
      LoopbackListener::bind_first_free(base, static_cast<uint16_t>(base + 2), {static_cast<uint16_t>(base + 1)}));
  // A shut-down listener stops waiting at once.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    a->shut_down();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(a->accept(20s));
  // The wake-up comes after about 100 ms. A bound of 15 s leaves room for a slow machine yet stays
  // below the 20 s limit, so an accept that merely ran out its wait fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  closer.join();
}

}  // namespace
}  // namespace brolt
