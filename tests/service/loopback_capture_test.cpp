// The real kernel capture over loopback: known programs move known bytes and
// their rows must match what each program says it moved. Every program is a
// copy of the traffic generator under a name unique to this test process, so
// traffic of tests running beside this one cannot mix in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/service_log.h"
#include "platform/process_info.h"
#include "platform/traffic_capture.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The byte totals a program reports about itself. Both stay zero when no report could be read, so
// tests check for a nonzero total before trusting a comparison.
struct Moved {
  uint64_t sent = 0;
  uint64_t received = 0;
};

// Skips whatever a program printed before its report: "port=5000 sent=12 received=34" gives {12,
// 34}. Output without a report gives {0, 0} rather than an error.
Moved parse_report(const std::string& out) {
  Moved m;
  unsigned long long s = 0, r = 0;
  size_t at = out.find("sent=");
  // Both numbers must parse; a line cut off after the sent part would otherwise be taken for a
  // program that received nothing.
  if (at != std::string::npos && std::sscanf(out.c_str() + at, "sent=%llu received=%llu", &s, &r) == 2) m = {s, r};
  return m;
}

// Opens the usage database that captures are written to, and supplies the steps the tests share:
// copy the generator under a role name, start it, read its port, end it, and compare its own
// report with the stored rows.
class LoopbackCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, while TearDown still runs.
    if (::geteuid() != 0) GTEST_SKIP() << "the kernel capture needs root";
    set_service_log_echo(false);
    // The generator is located relative to the service binary, so both must stay in this build
    // layout.
    generator_ = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-traffic";
    ASSERT_TRUE(fs::exists(generator_)) << generator_;
    auto opened = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  void TearDown() override { set_service_log_echo(true); }

  // A copy of the generator whose process name is `role` plus this process's id.
  std::string program(const std::string& role) {
    // Tests build this same "bt<pid>-<role>" string again to find their rows, so a change of the
    // format has to be made there too.
    std::string name = fmt::format("bt{}-{}", ::getpid(), role);
    fs::copy_file(generator_, env_.dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(env_.dir() / name, fs::perms::owner_all);
    names_.push_back(name);
    return (env_.dir() / name).string();
  }

  std::unique_ptr<test::ChildProcess> spawn(std::vector<std::string> argv) {
    return std::make_unique<test::ChildProcess>(std::move(argv), std::vector<std::pair<std::string, std::string>>{},
                                                env_.dir());
  }

  // Starts a server and returns its port.
  int serve(test::ChildProcess& child) {
    int port = 0;
    EXPECT_TRUE(test::eventually([&] { return std::sscanf(child.out().c_str(), "port=%d", &port) == 1; }))
        << child.err();
    return port;
  }

  // Pass true for any program that runs until it is told to stop, which includes clients holding a
  // connection open, not just servers. The report is parsed only after the exit, when the output
  // is complete.
  Moved finish(test::ChildProcess& child, bool server) {
    if (server) child.signal(SIGTERM);
    auto status = child.wait(120s);
    EXPECT_EQ(status, std::optional<int>(0)) << child.err();
    return parse_report(child.out());
  }

  // Adds up the rows under each process name, so several rows of one program, or many processes
  // sharing a name, come back as one total. It reads only what has reached the database, which is
  // why tests shut the capture down first.
  std::map<std::string, Moved> stored() {
    std::map<std::string, Moved> out;
    auto st = db_.prepare("SELECT process_name, sum(bytes_sent), sum(bytes_received) FROM usage_events GROUP BY 1");
    while (*st->step())
      out[st->col_text(0)] = {static_cast<uint64_t>(st->col_int64(1)), static_cast<uint64_t>(st->col_int64(2))};
    return out;
  }

  // Allows 2% either way: for 6,000,000 bytes moved, a capture from 5,880,000 to 6,120,000 passes.
  // A truth of 0 allows no difference.
  static void expect_close(uint64_t got, uint64_t truth, const std::string& what) {
    const double tolerance = 0.02 * static_cast<double>(truth);
    // The conversion to double comes before the subtraction, since unsigned values would wrap
    // whenever less was captured than moved.
    EXPECT_LE(std::abs(static_cast<double>(got) - static_cast<double>(truth)), tolerance)
        << what << ": captured " << got << ", moved " << truth;
  }

  // Declared before db_ and so destroyed after it: the database is closed while the directory
  // fixture still exists.
  test::DataDirFixture env_;
  fs::path generator_;
  Db db_;
  std::vector<std::string> names_;
};

// The capture runs before any program exists, so every socket here is opened under its eyes.
// Clients and servers are both checked, each against its own report.
TEST_F(LoopbackCaptureTest, EveryProgramIsChargedWhatItMoved) {
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(200ms);
  capture.start({backend.get()});
  // Stops here with the service log as the message; otherwise a capture that did not start would
  // only show up as missing rows much later.
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());

  // One server for each pairing of protocol and address family, each under its own name, so that a
  // miscount in one path is not hidden by another.
  auto tcp4 = spawn({program("tsrv4"), "serve", "tcp", "127.0.0.1"});
  auto udp4 = spawn({program("usrv4"), "serve", "udp", "127.0.0.1"});
  auto tcp6 = spawn({program("tsrv6"), "serve", "tcp", "::1"});
  auto udp6 = spawn({program("usrv6"), "serve", "udp", "::1"});
  // The clients take the ports as arguments, so all four must be known before the first client
  // starts.
  const std::string p_tcp4 = std::to_string(serve(*tcp4)), p_udp4 = std::to_string(serve(*udp4));
  const std::string p_tcp6 = std::to_string(serve(*tcp6)), p_udp6 = std::to_string(serve(*udp6));

  std::map<std::string, std::unique_ptr<test::ChildProcess>> clients;
  clients["bulk"] = spawn({program("bulk"), "tcp", "127.0.0.1", p_tcp4, "1", "3000000", "6000000"});
  clients["short"] = spawn({program("short"), "tcp", "127.0.0.1", p_tcp4, "200", "300", "2500"});
  // 400 datagrams of 1000 bytes, each answered with the same amount: the check at the end expects
  // 400,000 bytes received.
  clients["dgram"] = spawn({program("dgram"), "udp", "127.0.0.1", p_udp4, "400", "1000"});
  clients["bulk6"] = spawn({program("bulk6"), "tcp", "::1", p_tcp6, "3", "700000", "1500000"});
  clients["dgram6"] = spawn({program("dgram6"), "udp", "::1", p_udp6, "300", "1200"});

  std::map<std::string, Moved> truth;
  // These clients end by themselves and are waited for first. The servers are stopped only
  // afterwards, so none loses its peer halfway and the servers' reports cover all the traffic.
  for (auto& [role, child] : clients) truth[role] = finish(*child, false);
  truth["tsrv4"] = finish(*tcp4, true);
  truth["usrv4"] = finish(*udp4, true);
  truth["tsrv6"] = finish(*tcp6, true);
  truth["usrv6"] = finish(*udp6, true);

  // Hands the counts still held in memory to the database, so it has to come after the last
  // program has ended and before the rows are read.
  capture.shutdown(db_);
  auto rows = stored();
  for (const auto& [role, moved] : truth) {
    const std::string name = fmt::format("bt{}-{}", ::getpid(), role);
    // An unreadable report is {0, 0} and would agree with a row of zeros, so it must fail here.
    ASSERT_GT(moved.sent + moved.received, 0u) << role;
    ASSERT_TRUE(rows.count(name)) << "no row for " << name;
    expect_close(rows[name].sent, moved.sent, role + " sent");
    expect_close(rows[name].received, moved.received, role + " received");
  }
  // The ping-pong really went both ways, and the bulk transfer was several MB.
  EXPECT_EQ(truth["dgram"].received, 400u * 1000);
  // This checks the program's own report, not the capture, and so can be exact. Without it, a
  // generator that moved next to nothing would still agree with its rows.
  EXPECT_EQ(truth["bulk"].received, 6'000'000u);
}

// The client goes through fixed stages: it connects and prints "connected", moves its bytes on
// SIGUSR1, prints its report, and keeps the connection until SIGTERM. That lets the capture start
// between the connection and the first payload.
TEST_F(LoopbackCaptureTest, SocketsOpenedBeforeTheStartAreMatchedOnceAtTheStart) {
  auto server = spawn({program("osrv"), "serve", "tcp", "127.0.0.1"});
  const std::string port = std::to_string(serve(*server));
  auto client = spawn({program("ocli"), "held", "127.0.0.1", port, "200000", "900000"});
  // The connection has to exist before the capture is created; otherwise this would only repeat
  // the case of sockets opened under a running capture.
  ASSERT_TRUE(test::eventually([&] { return client->out().find("connected") != std::string::npos; })) << client->err();

  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode());
  // Payload flows only from here on, with the capture running, so the full amounts can be expected
  // in the counts.
  client->signal(SIGUSR1);
  ASSERT_TRUE(test::eventually([&] { return client->out().find("sent=") != std::string::npos; })) << client->err();
  // Their sockets were matched when the capture started: the bytes are
  // theirs while they run, not only once they are gone.
  const std::string cli = fmt::format("bt{}-ocli", ::getpid()), srv = fmt::format("bt{}-osrv", ::getpid());
  // Both programs are still alive at this point. The client receives 900000 bytes and the server
  // the 200000 the client sends; count() is asked first because [] would add an empty entry for a
  // missing name.
  ASSERT_TRUE(test::eventually([&] {
    auto d = capture.deltas().snapshot();
    return d.count(cli) && d[cli].received >= 900000 && d.count(srv) && d[srv].received >= 200000;
  })) <<
      [&] {
        // Runs only when the assertion fails, and lists every name with its sent and received
        // bytes.
        std::string seen;
        for (auto& [name, c] : capture.deltas().snapshot()) seen += fmt::format("{}={}/{} ", name, c.sent, c.received);
        return seen;
      }();
  // The client needs the signal too: it keeps its connection open until it is told to stop.
  Moved moved_cli = finish(*client, true);
  Moved moved_srv = finish(*server, true);
  capture.shutdown(db_);

  auto rows = stored();
  expect_close(rows[cli].sent, moved_cli.sent, "client sent");
  expect_close(rows[cli].received, moved_cli.received, "client received");
  expect_close(rows[srv].sent, moved_srv.sent, "server sent");
  expect_close(rows[srv].received, moved_srv.received, "server received");
}

// Processes that end between two readings are counted whole, and their
// entries leave the kernel's table: far more of them than the table holds
// pass through it without one being charged elsewhere.
TEST_F(LoopbackCaptureTest, ShortLivedProcessesAreCountedAndLeaveTheTable) {
  UsageCapture capture(real_clock());
  // The table holds 128 processes while 400 clients pass through it, so entries of ended processes
  // have to be removed for the later ones to fit.
  auto backend = make_ebpf_capture_backend(200ms, 128);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());

  auto server = spawn({program("lsrv"), "serve", "udp", "127.0.0.1"});
  const std::string port = std::to_string(serve(*server));
  // Copied once and started 400 times, so all the clients add up under one name. Copying inside
  // the loop would write to a file that is being executed, which Linux refuses.
  const std::string client = program("life");
  Moved moved;
  std::vector<std::unique_ptr<test::ChildProcess>> batch;
  for (int i = 0; i < 400; i++) {
    batch.push_back(spawn({client, "udp", "127.0.0.1", port, "1", "1000"}));
    // At most eight clients and the server are alive at once, far below 128, so only leftovers
    // could fill the table. 400 divides evenly into 50 batches; the test for the last index keeps
    // a remainder from being dropped if the count changes.
    if (batch.size() == 8 || i == 399) {
      for (auto& c : batch) {
        Moved m = finish(*c, false);
        moved.sent += m.sent;
        moved.received += m.received;
      }
      batch.clear();
    }
  }
  // The server's report is not needed; only the clients' totals are compared.
  finish(*server, true);
  capture.shutdown(db_);

  auto rows = stored();
  const std::string name = fmt::format("bt{}-life", ::getpid());
  EXPECT_EQ(moved.sent, 400u * 1000);
  // Exact, without the 2% allowance: one lost client would be 1000 bytes out of 400,000, which is
  // 0.25% and would slip through.
  EXPECT_EQ(rows[name].sent, moved.sent);
  EXPECT_EQ(rows[name].received, moved.received);
  // Correct totals alone would not show that the table had stayed below its limit, so the log is
  // searched for the message as well.
  EXPECT_EQ(test::read_text(service_log_path()).find("is full"), std::string::npos);
}

// A receiver whose queue overflows is charged only the datagrams that
// reached its socket: the flood comes while it reads nothing, then it reads
// what was queued. The kernel's own drop count closes the sum.
TEST_F(LoopbackCaptureTest, DatagramsDroppedForAFullReceiveQueueAreNotCharged) {
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());
  // The capture logs this when it starts on a kernel that lacks the drop report; the exact
  // comparison below cannot hold there.
  if (test::read_text(service_log_path()).find("does not report datagrams dropped") != std::string::npos)
    GTEST_SKIP() << "this kernel does not report the dropped datagrams";

  constexpr long kCount = 3000;
  constexpr uint64_t kSize = 1000;
  std::map<std::string, Moved> truth;
  for (const char* addr : {"127.0.0.1", "::1"}) {
    // Turns the address into a role suffix, so "::1" gives hold6 and flood6, and the two rounds
    // get separate rows.
    const std::string v = addr[0] == ':' ? "6" : "4";
    SCOPED_TRACE(addr);
    auto receiver =
        spawn({program("hold" + v), "udp-hold", addr, "4096", std::to_string(kCount), std::to_string(kSize)});
    const std::string port = std::to_string(serve(*receiver));
    auto sender = spawn({program("flood" + v), "udp-send", addr, port, std::to_string(kCount), std::to_string(kSize)});
    // The sender must have finished before the receiver is told to read. A receiver that drained
    // its queue meanwhile might drop nothing.
    truth["flood" + v] = finish(*sender, false);
    // The sender is charged for all 3,000,000 bytes, whether or not they found room at the other
    // end.
    ASSERT_EQ(truth["flood" + v].sent, kCount * kSize);
    receiver->signal(SIGUSR1);
    // No SIGTERM here: after SIGUSR1 the receiver reads what was queued, prints its report and
    // ends by itself.
    truth["hold" + v] = finish(*receiver, false);
    unsigned long long dropped = 0;
    const std::string out = receiver->out();
    ASSERT_NE(out.find("dropped="), std::string::npos) << out;
    std::sscanf(out.c_str() + out.find("dropped="), "dropped=%llu", &dropped);
    // Without a single drop the comparison of the rows would prove nothing about dropped
    // datagrams.
    ASSERT_GT(dropped, 0u) << "the queue never overflowed";
    ASSERT_GT(truth["hold" + v].received, 0u);
    // Every datagram is either read or dropped: with 4 read, 4000 / 1000 + 2996 dropped makes
    // 3000. This confirms the receiver's report before it is used as the truth.
    ASSERT_EQ(truth["hold" + v].received / kSize + dropped, static_cast<uint64_t>(kCount));
  }
  capture.shutdown(db_);

  auto rows = stored();
  for (const auto& [role, moved] : truth) {
    const std::string name = fmt::format("bt{}-{}", ::getpid(), role);
    ASSERT_TRUE(rows.count(name)) << "no row for " << name;
    EXPECT_EQ(rows[name].sent, moved.sent) << role;
    // If datagrams were charged before the queue accepted them, this row would show the whole
    // flood of 3,000,000 bytes.
    EXPECT_EQ(rows[name].received, moved.received) << role;
  }
}

// A table too small for the processes alive at once: the line says so and
// the bytes still count, as the system's.
TEST_F(LoopbackCaptureTest, AFullTableIsLoggedAndItsBytesStillCount) {
  UsageCapture capture(real_clock());
  // Four entries for thirteen programs: twelve clients and their server.
  auto backend = make_ebpf_capture_backend(100ms, 4);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode());

  auto server = spawn({program("fsrv"), "serve", "tcp", "127.0.0.1"});
  const std::string port = std::to_string(serve(*server));
  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  for (int i = 0; i < 12; i++)
    clients.push_back(spawn({program("full" + std::to_string(i)), "held", "127.0.0.1", port, "50000", "70000"}));
  // All twelve have to be connected and waiting before any is released, so that they are alive
  // together and compete for the four entries.
  for (auto& c : clients)
    ASSERT_TRUE(test::eventually([&] { return c->out().find("connected") != std::string::npos; })) << c->err();
  for (auto& c : clients) c->signal(SIGUSR1);
  uint64_t moved = 0;
  for (auto& c : clients) {
    ASSERT_TRUE(test::eventually([&] { return c->out().find("sent=") != std::string::npos; }));
    Moved m = finish(*c, true);
    moved += m.sent + m.received;
  }
  finish(*server, true);
  capture.shutdown(db_);

  auto rows = stored();
  // Bytes of a process without an entry are stored under "System", so that row is added to those
  // of the clients.
  uint64_t ours = rows["System"].sent + rows["System"].received;
  for (int i = 0; i < 12; i++) {
    // A client that found no room has no row; [] then yields zeros, which is the right share for
    // it.
    const auto& r = rows[fmt::format("bt{}-full{}", ::getpid(), i)];
    ours += r.sent + r.received;
  }
  // A lower bound, because "System" can also hold the server's bytes and those of unrelated
  // processes. The clients alone move 12 * (50000 + 70000) = 1,440,000.
  EXPECT_GE(ours, moved);
  EXPECT_NE(test::read_text(service_log_path()).find("Traffic capture: the per-process table (4 processes) is full"),
            std::string::npos);
}

// A connection made in another network namespace before the capture started
// is found through that namespace's socket table and charged to its programs.
TEST_F(LoopbackCaptureTest, SocketsOfAnotherNamespaceFromBeforeTheStartAreCharged) {
  const std::string ns = fmt::format("brolt-cap{}", ::getpid());
  ASSERT_EQ(std::system(fmt::format("ip netns add {} && ip netns exec {} ip link set lo up", ns, ns).c_str()), 0);
  // A destructor removes the namespace even when an assertion leaves the test early. It is
  // declared before the server and client, so it runs after both have been destroyed.
  struct Remove {
    std::string ns;
    ~Remove() { (void)std::system(("ip netns del " + ns).c_str()); }
  } remove{ns};

  // "ip netns exec" replaces itself with the program it is given, so the child's process id, its
  // signals and its name are those of the copied generator.
  auto server = spawn({"ip", "netns", "exec", ns, program("nsrv"), "serve", "tcp", "127.0.0.1"});
  const std::string port = std::to_string(serve(*server));
  auto client = spawn({"ip", "netns", "exec", ns, program("ncli"), "held", "127.0.0.1", port, "300000", "800000"});
  ASSERT_TRUE(test::eventually([&] { return client->out().find("connected") != std::string::npos; })) << client->err();

  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode());
  // The connection dates from before the capture, the payload from after it, so the charge depends
  // on the socket having been found at the start.
  client->signal(SIGUSR1);
  ASSERT_TRUE(test::eventually([&] { return client->out().find("sent=") != std::string::npos; })) << client->err();
  Moved moved_cli = finish(*client, true);
  Moved moved_srv = finish(*server, true);
  capture.shutdown(db_);

  auto rows = stored();
  const std::string cli = fmt::format("bt{}-ncli", ::getpid()), srv = fmt::format("bt{}-nsrv", ::getpid());
  expect_close(rows[cli].sent, moved_cli.sent, "client sent");
  expect_close(rows[cli].received, moved_cli.received, "client received");
  expect_close(rows[srv].sent, moved_srv.sent, "server sent");
  expect_close(rows[srv].received, moved_srv.received, "server received");
}

// The kernel side names the process and its start time the way /proc does,
// so the name cache can tell it from a later process with the same id.
TEST_F(LoopbackCaptureTest, EventsCarryTheProcessIdentity) {
  std::mutex mu;
  std::vector<TrafficEvent> events;
  // Uses the backend directly, without UsageCapture, because the stored rows are summed by name
  // and the process id and start time can only be checked on the events.
  auto backend = make_ebpf_capture_backend(50ms);
  auto started = backend->start(
      [&](const TrafficEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      },
      {});
  ASSERT_TRUE(started) << describe(started.error());

  auto server = spawn({program("isrv"), "serve", "udp", "127.0.0.1"});
  const std::string port = std::to_string(serve(*server));
  auto udp = spawn({program("iudp"), "udp", "127.0.0.1", port, "3", "100"});
  Moved moved = finish(*udp, false);
  ASSERT_EQ(moved.sent, 300u);
  // Read while the server is still running, since its /proc entry is gone once it has ended.
  auto server_start = system_process_info().start_time(static_cast<uint32_t>(server->pid()));
  ASSERT_TRUE(server_start);
  const uint32_t server_pid = static_cast<uint32_t>(server->pid());
  // The server's counts may come in a reading after it has ended, still
  // under its own name and start.
  finish(*server, true);
  // Takes the lock itself, so it must not be called with mu held; the final check locks only after
  // the last call.
  auto received_by_server = [&] {
    std::lock_guard lock(mu);
    uint64_t n = 0;
    for (const auto& e : events)
      if (e.pid == server_pid && e.direction == TrafficDirection::Receive) n += e.bytes;
    return n;
  };
  // Waits for at least 300 here and checks for exactly 300 after the stop, so bytes counted twice
  // are caught as well.
  ASSERT_TRUE(test::eventually([&] { return received_by_server() >= 300; }));
  (*started)->stop();

  std::lock_guard lock(mu);
  uint64_t received = 0;
  for (const auto& e : events) {
    if (e.pid != server_pid) continue;
    // Each event of the server has to carry the same identity, including those delivered after its
    // exit.
    EXPECT_EQ(e.start_time, server_start);
    EXPECT_EQ(e.image_name, fmt::format("bt{}-isrv", ::getpid()));
    if (e.direction == TrafficDirection::Receive) received += e.bytes;
  }
  EXPECT_EQ(received, 300u);
}

// The fallback sees TCP only, and names a socket's process only while the
// process holds it: a connection kept open after its transfer.
TEST_F(LoopbackCaptureTest, SocketDiagnosticsPollerCountsHeldTcpConnections) {
  UsageCapture capture(real_clock());
  auto backend = make_sock_diag_capture_backend(50ms);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());

  auto server = spawn({program("psrv"), "serve", "tcp", "::1"});
  const std::string port = std::to_string(serve(*server));
  auto client = spawn({program("pcli"), "held", "::1", port, "2500000", "4000000"});
  ASSERT_TRUE(test::eventually([&] { return client->out().find("connected") != std::string::npos; })) << client->err();
  const std::string cli = fmt::format("bt{}-pcli", ::getpid());
  client->signal(SIGUSR1);
  ASSERT_TRUE(test::eventually([&] { return client->out().find("sent=") != std::string::npos; })) << client->err();
  // The client may be ended only once its 4,000,000 bytes show up under its name; what a poll
  // finds after that could no longer be assigned to it.
  ASSERT_TRUE(test::eventually([&] {
    auto d = capture.deltas().snapshot();
    return d.count(cli) && d[cli].received >= 4'000'000;
  }));
  Moved moved = finish(*client, true);
  finish(*server, true);
  capture.shutdown(db_);
  auto rows = stored();
  expect_close(rows[cli].sent, moved.sent, "sent");
  expect_close(rows[cli].received, moved.received, "received");
}

// Runs the real service as a child process. The rows are written by that process and read back
// through this test's own database handle.
TEST_F(LoopbackCaptureTest, ServiceWritesCapturedRowsAtShutdown) {
  auto server = spawn({program("esrv"), "serve", "tcp", "127.0.0.1"});
  const std::string port = std::to_string(serve(*server));

  auto service = spawn({BROLT_SERVICE_BIN, "standalone"});
  ASSERT_TRUE(test::eventually(
      [&] {
        // The log may not exist yet, so its presence is checked before it is read.
        return fs::exists(service_log_path()) &&
               test::read_text(service_log_path())
                       .find("ETW Trace session active. Collecting kernel network telemetry.") != std::string::npos;
      },
      60s))
      << (fs::exists(service_log_path()) ? test::read_text(service_log_path()) : "no log");
  // Makes sure that the kernel counters were chosen, since a fallback could also produce rows.
  EXPECT_NE(test::read_text(service_log_path()).find("Traffic capture mechanism: eBPF cgroup socket counters"),
            std::string::npos);

  // Started only after the log reports an active session, so that its connections fall entirely
  // within the capture.
  auto client = spawn({program("ecli"), "tcp", "127.0.0.1", port, "5", "100000", "400000"});
  Moved moved = finish(*client, false);
  finish(*server, true);
  service->signal(SIGTERM);
  // The rows are complete only once the service has exited, so the wait comes before the query.
  ASSERT_EQ(service->wait(60s), std::optional<int>(0)) << service->err();

  auto rows = stored();
  const std::string name = fmt::format("bt{}-ecli", ::getpid());
  ASSERT_TRUE(rows.count(name)) << test::read_text(service_log_path());
  expect_close(rows[name].sent, moved.sent, "sent");
  expect_close(rows[name].received, moved.received, "received");
}

}  // namespace
}  // namespace brolt
