// The real kernel capture: known programs move known bytes between two
// network namespaces joined by a veth pair, and their rows must match what
// each program says it moved; what moves over loopback must not count at
// all. Every program is a copy of the traffic generator under a name unique
// to this test process, so traffic of tests running beside this one cannot
// mix in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/service_log.h"
#include "platform/process_info.h"
#include "platform/traffic_capture.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/own_cgroup.h"
#include "tests/support/test_env.h"
#include "tests/support/veth_namespaces.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::VethNamespaces;
constexpr auto kA = VethNamespaces::kA;
constexpr auto kB = VethNamespaces::kB;

struct Moved {
  uint64_t sent = 0;
  uint64_t received = 0;
};

Moved parse_report(const std::string& out) {
  Moved m;
  unsigned long long s = 0, r = 0;
  size_t at = out.find("sent=");
  if (at != std::string::npos && std::sscanf(out.c_str() + at, "sent=%llu received=%llu", &s, &r) == 2) m = {s, r};
  return m;
}

// Packets the IP layer of a process's network namespace has handed to its
// sockets' protocols so far (queued or then dropped).
uint64_t ip_delivered(pid_t pid, bool v6) {
  std::ifstream in(fmt::format("/proc/{}/net/{}", pid, v6 ? "snmp6" : "snmp"));
  std::string line, names;
  while (std::getline(in, line)) {
    if (v6) {
      std::istringstream fields(line);
      std::string name;
      uint64_t value = 0;
      if (fields >> name >> value && name == "Ip6InDelivers") return value;
    } else if (line.starts_with("Ip: ")) {
      if (names.empty()) {
        names = line;
        continue;
      }
      std::istringstream heads(names), values(line);
      std::string head, value;
      while (heads >> head && values >> value)
        if (head == "InDelivers") return std::stoull(value);
    }
  }
  return 0;
}

// Where one transfer runs: in which namespace each end is (none: this test's
// own) and the address the server listens on.
struct Route {
  const char* name;
  std::optional<VethNamespaces::Side> server, client;
  std::string address;
  bool counted;
};

class KernelCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the kernel capture needs root";
    set_service_log_echo(false);
    generator_ = fs::path(BROLT_SERVICE_BIN).parent_path() / "testing/servers/brolt-test-traffic";
    ASSERT_TRUE(fs::exists(generator_)) << generator_;
    auto made = ns_.create();
    ASSERT_TRUE(made) << made.error();
    auto opened = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  void TearDown() override { set_service_log_echo(true); }

  // A copy of the generator whose process name is `role` plus this process's id.
  std::string program(const std::string& role) {
    std::string name = name_of(role);
    fs::copy_file(generator_, env_.dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(env_.dir() / name, fs::perms::owner_all);
    return (env_.dir() / name).string();
  }
  static std::string name_of(const std::string& role) { return fmt::format("bt{}-{}", ::getpid(), role); }

  // Runs `argv` in a side's namespace, or in this test's own without one.
  std::unique_ptr<test::ChildProcess> spawn(std::optional<VethNamespaces::Side> side, std::vector<std::string> argv) {
    if (side) argv = ns_.in(*side, std::move(argv));
    return std::make_unique<test::ChildProcess>(std::move(argv), std::vector<std::pair<std::string, std::string>>{},
                                                env_.dir());
  }

  // Starts a server and returns its port.
  std::string serve(test::ChildProcess& child) {
    int port = 0;
    EXPECT_TRUE(test::eventually([&] { return std::sscanf(child.out().c_str(), "port=%d", &port) == 1; }))
        << child.err();
    return std::to_string(port);
  }

  Moved finish(test::ChildProcess& child, bool server) {
    if (server) child.signal(SIGTERM);
    auto status = child.wait(120s);
    EXPECT_EQ(status, std::optional<int>(0)) << child.err();
    return parse_report(child.out());
  }

  // One TCP server and client and one UDP echo server and client per route;
  // what each program says it moved, by role.
  std::map<std::string, Moved> move_over(const std::vector<Route>& routes, bool udp) {
    std::map<std::string, Moved> truth;
    for (size_t i = 0; i < routes.size(); i++) {
      const Route& r = routes[i];
      const std::string tag = std::to_string(i);
      auto tcp_srv = spawn(r.server, {program("ts" + tag), "serve", "tcp", r.address});
      auto tcp_cli = spawn(r.client, {program("tc" + tag), "tcp", r.address, serve(*tcp_srv), "3", "300000", "900000"});
      truth["tc" + tag] = finish(*tcp_cli, false);
      truth["ts" + tag] = finish(*tcp_srv, true);
      if (!udp) continue;
      auto udp_srv = spawn(r.server, {program("us" + tag), "serve", "udp", r.address});
      auto udp_cli = spawn(r.client, {program("uc" + tag), "udp", r.address, serve(*udp_srv), "200", "1000"});
      truth["uc" + tag] = finish(*udp_cli, false);
      truth["us" + tag] = finish(*udp_srv, true);
      EXPECT_EQ(truth["uc" + tag].received, 200u * 1000) << r.name;
    }
    return truth;
  }

  std::map<std::string, Moved> stored() {
    std::map<std::string, Moved> out;
    auto st = db_.prepare("SELECT process_name, sum(bytes_sent), sum(bytes_received) FROM usage_events GROUP BY 1");
    while (*st->step())
      out[st->col_text(0)] = {static_cast<uint64_t>(st->col_int64(1)), static_cast<uint64_t>(st->col_int64(2))};
    return out;
  }

  static void expect_close(uint64_t got, uint64_t truth, const std::string& what) {
    const double tolerance = 0.02 * static_cast<double>(truth);
    EXPECT_LE(std::abs(static_cast<double>(got) - static_cast<double>(truth)), tolerance)
        << what << ": captured " << got << ", moved " << truth;
  }

  std::string seen(UsageCapture& capture) {
    std::string text;
    for (auto& [name, c] : capture.deltas().snapshot()) text += fmt::format("{}={}/{} ", name, c.sent, c.received);
    return text;
  }

  test::DataDirFixture env_;
  VethNamespaces ns_;
  fs::path generator_;
  Db db_;
};

TEST_F(KernelCaptureTest, EveryProgramIsChargedWhatItMoved) {
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(200ms);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());

  std::map<std::string, std::unique_ptr<test::ChildProcess>> servers;
  std::map<std::string, std::string> ports;
  for (bool v6 : {false, true}) {
    const std::string v = v6 ? "6" : "4";
    for (const char* kind : {"tcp", "udp"}) {
      const std::string role = fmt::format("{}srv{}", kind[0], v);
      servers[role] = spawn(kA, {program(role), "serve", kind, ns_.address(kA, v6)});
      ports[role] = serve(*servers[role]);
    }
  }
  const std::string a4 = ns_.address(kA), a6 = ns_.address(kA, true);
  std::map<std::string, std::unique_ptr<test::ChildProcess>> clients;
  clients["bulk"] = spawn(kB, {program("bulk"), "tcp", a4, ports["tsrv4"], "1", "3000000", "6000000"});
  clients["short"] = spawn(kB, {program("short"), "tcp", a4, ports["tsrv4"], "200", "300", "2500"});
  clients["dgram"] = spawn(kB, {program("dgram"), "udp", a4, ports["usrv4"], "400", "1000"});
  clients["bulk6"] = spawn(kB, {program("bulk6"), "tcp", a6, ports["tsrv6"], "3", "700000", "1500000"});
  clients["dgram6"] = spawn(kB, {program("dgram6"), "udp", a6, ports["usrv6"], "300", "1200"});

  std::map<std::string, Moved> truth;
  for (auto& [role, child] : clients) truth[role] = finish(*child, false);
  for (auto& [role, child] : servers) truth[role] = finish(*child, true);

  capture.shutdown(db_);
  auto rows = stored();
  for (const auto& [role, moved] : truth) {
    const std::string name = name_of(role);
    ASSERT_GT(moved.sent + moved.received, 0u) << role;
    ASSERT_TRUE(rows.count(name)) << "no row for " << name;
    expect_close(rows[name].sent, moved.sent, role + " sent");
    expect_close(rows[name].received, moved.received, role + " received");
  }
  // The ping-pong really went both ways, and the bulk transfer was several MB.
  EXPECT_EQ(truth["dgram"].received, 400u * 1000);
  EXPECT_EQ(truth["bulk"].received, 6'000'000u);
}

// Connections open before the start, in the capture's own namespace (the
// server's) and in another one (the client's), are matched when it starts:
// the bytes are theirs while they run, not only once they are gone.
TEST_F(KernelCaptureTest, SocketsOpenedBeforeTheStartAreMatchedOnceAtTheStart) {
  auto server = spawn(kA, {program("osrv"), "serve", "tcp", ns_.address(kA)});
  const std::string port = serve(*server);
  auto client = spawn(kB, {program("ocli"), "held", ns_.address(kA), port, "200000", "900000"});
  ASSERT_TRUE(test::eventually([&] { return client->out().find("connected") != std::string::npos; })) << client->err();

  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms);
  {
    VethNamespaces::Inside inside(ns_, kA);
    ASSERT_TRUE(inside.status()) << inside.status().error();
    capture.start({backend.get()});
  }
  ASSERT_FALSE(capture.polling_mode());
  client->signal(SIGUSR1);
  ASSERT_TRUE(test::eventually([&] { return client->out().find("sent=") != std::string::npos; })) << client->err();
  const std::string cli = name_of("ocli"), srv = name_of("osrv");
  ASSERT_TRUE(test::eventually([&] {
    auto d = capture.deltas().snapshot();
    return d.count(cli) && d[cli].received >= 900000 && d.count(srv) && d[srv].received >= 200000;
  })) << seen(capture);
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
// pass through it without one being charged elsewhere. The capture counts
// only this test's own group of processes, so the programs of a busy
// machine cannot fill its small table: the server, started before the test
// joined its group, is one of them and is not counted at all.
TEST_F(KernelCaptureTest, ShortLivedProcessesAreCountedAndLeaveTheTable) {
  auto server = spawn(kA, {program("lsrv"), "serve", "udp", ns_.address(kA)});
  const std::string port = serve(*server);
  test::OwnCgroup own;
  auto entered = own.enter();
  ASSERT_TRUE(entered) << entered.error();
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(200ms, 128, own.path());
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());

  const std::string client = program("life");
  const std::string name = name_of("life");
  Moved moved;
  std::vector<std::unique_ptr<test::ChildProcess>> batch;
  for (int i = 0; i < 400; i++) {
    batch.push_back(spawn(kB, {client, "udp", ns_.address(kA), port, "1", "1000"}));
    if (batch.size() == 8 || i == 399) {
      for (auto& c : batch) {
        Moved m = finish(*c, false);
        moved.sent += m.sent;
        moved.received += m.received;
      }
      batch.clear();
      // The next batch waits for a reading that saw this one: a reader
      // starved on a busy machine must not let more processes through
      // than the table holds between two of its readings.
      ASSERT_TRUE(test::eventually([&] {
        auto d = capture.deltas().snapshot();
        return d.count(name) && d[name].sent >= moved.sent;
      })) << i;
    }
  }
  finish(*server, true);
  capture.shutdown(db_);

  auto rows = stored();
  EXPECT_EQ(moved.sent, 400u * 1000);
  EXPECT_EQ(rows[name].sent, moved.sent);
  EXPECT_EQ(rows[name].received, moved.received);
  EXPECT_FALSE(rows.count(name_of("lsrv")));
  EXPECT_EQ(test::read_text(service_log_path()).find("is full"), std::string::npos);
}

// A receiver whose queue overflows is charged only the datagrams that
// reached its socket. First a flood over loopback comes while it reads
// nothing: those datagrams were never counted, so neither the ones queued
// nor the ones dropped change its charge. Then it reads what was queued and
// a flood over the veth pair comes faster than it reads: it is charged what
// it read of that one. The kernel's own drop count closes the sum.
TEST_F(KernelCaptureTest, DatagramsDroppedForAFullReceiveQueueAreNotCharged) {
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms);
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());
  if (test::read_text(service_log_path()).find("does not report datagrams dropped") != std::string::npos)
    GTEST_SKIP() << "this kernel does not report the dropped datagrams";

  constexpr long kCount = 3000;
  constexpr uint64_t kSize = 1000;
  std::map<std::string, Moved> truth, charged;
  for (bool v6 : {false, true}) {
    const std::string v = v6 ? "6" : "4";
    SCOPED_TRACE("IPv" + v);
    auto receiver = spawn(kA, {program("hold" + v), "udp-hold", v6 ? "::" : "0.0.0.0", "4096",
                               std::to_string(2 * kCount), std::to_string(kSize)});
    const std::string port = serve(*receiver);
    const uint64_t delivered = ip_delivered(receiver->pid(), v6);
    auto local = spawn(kA, {program("local" + v), "udp-send", v6 ? "::1" : "127.0.0.1", port, std::to_string(kCount),
                            std::to_string(kSize)});
    ASSERT_EQ(finish(*local, false).sent, kCount * kSize);
    // Every datagram of it has reached the socket, queued or dropped.
    ASSERT_TRUE(test::eventually([&] { return ip_delivered(receiver->pid(), v6) >= delivered + kCount; }));
    receiver->signal(SIGUSR1);
    unsigned long long first = 0;
    ASSERT_TRUE(test::eventually([&] {
      const std::string out = receiver->out();
      return out.find("first=") != std::string::npos &&
             std::sscanf(out.c_str() + out.find("first="), "first=%llu", &first) == 1;
    })) << receiver->err();
    ASSERT_GT(first, 0u);

    auto flood = spawn(kB, {program("flood" + v), "udp-send", ns_.address(kA, v6), port, std::to_string(kCount),
                            std::to_string(kSize)});
    truth["flood" + v] = finish(*flood, false);
    ASSERT_EQ(truth["flood" + v].sent, kCount * kSize);
    charged["flood" + v] = truth["flood" + v];
    const Moved held = finish(*receiver, false);
    unsigned long long dropped = 0;
    const std::string out = receiver->out();
    ASSERT_NE(out.find("dropped="), std::string::npos) << out;
    std::sscanf(out.c_str() + out.find("dropped="), "dropped=%llu", &dropped);
    ASSERT_EQ(held.received / kSize + dropped, static_cast<uint64_t>(2 * kCount));
    // Both floods overflowed the queue, and some of the second was read.
    const uint64_t dropped_first = kCount - first / kSize;
    ASSERT_GT(dropped_first, 0u);
    ASSERT_GT(dropped, dropped_first) << "the veth flood never overflowed the queue";
    ASSERT_GT(held.received, first);
    charged["hold" + v] = {0, held.received - first};
  }
  capture.shutdown(db_);

  auto rows = stored();
  for (const auto& [role, expected] : charged) {
    const std::string name = name_of(role);
    ASSERT_TRUE(rows.count(name)) << "no row for " << name;
    EXPECT_EQ(rows[name].sent, expected.sent) << role;
    EXPECT_EQ(rows[name].received, expected.received) << role;
  }
  EXPECT_FALSE(rows.count(name_of("local4")));
  EXPECT_FALSE(rows.count(name_of("local6")));
}

// A table too small for the processes moving bytes at once: the line says
// so and the bytes still count, as their programs' or the system's. Only
// this test's group is counted (not the server, which started before the
// test joined it), so the system's bytes are all the clients'.
TEST_F(KernelCaptureTest, AFullTableIsLoggedAndItsBytesStillCount) {
  auto server = spawn(kA, {program("fsrv"), "serve", "tcp", ns_.address(kA)});
  const std::string port = serve(*server);
  test::OwnCgroup own;
  auto entered = own.enter();
  ASSERT_TRUE(entered) << entered.error();
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms, 4, own.path());
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode());

  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  for (int i = 0; i < 12; i++)
    clients.push_back(
        spawn(kB, {program("full" + std::to_string(i)), "held", ns_.address(kA), port, "50000", "70000"}));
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
  uint64_t ours = rows["System"].sent + rows["System"].received;
  for (int i = 0; i < 12; i++) {
    const auto& r = rows[name_of("full" + std::to_string(i))];
    ours += r.sent + r.received;
  }
  expect_close(ours, moved, "the clients' bytes");
  EXPECT_FALSE(rows.count(name_of("fsrv")));
  EXPECT_NE(test::read_text(service_log_path()).find("Traffic capture: the per-process table (4 processes) is full"),
            std::string::npos);
}

// The table holds the processes that move bytes, not every one that has a
// socket: connections that carry nothing take no entry, and once the table
// is full, processes that have gone quiet make room for a busy one.
TEST_F(KernelCaptureTest, TheTableHoldsOnlyProcessesThatMoveBytes) {
  auto server = spawn(kA, {program("qsrv"), "serve", "tcp", ns_.address(kA)});
  auto sink = spawn(kA, {program("qsink"), "serve", "udp-sink", ns_.address(kA)});
  const std::string port = serve(*server), sink_port = serve(*sink);
  test::OwnCgroup own;
  auto entered = own.enter();
  ASSERT_TRUE(entered) << entered.error();
  UsageCapture capture(real_clock());
  auto backend = make_ebpf_capture_backend(100ms, 4, own.path());  // the system and three more
  capture.start({backend.get()});
  ASSERT_FALSE(capture.polling_mode());

  // Three open a socket and send nothing; three more then move their bytes
  // and stay, quiet, in the three entries.
  std::vector<std::unique_ptr<test::ChildProcess>> idle, held;
  for (int i = 0; i < 3; i++) {
    idle.push_back(spawn(kB, {program("idle" + std::to_string(i)), "udp-hold", "0.0.0.0", "4096", "1", "1"}));
    serve(*idle.back());
  }
  for (int i = 0; i < 3; i++) {
    held.push_back(spawn(kB, {program("held" + std::to_string(i)), "held", ns_.address(kA), port, "20000", "30000"}));
    ASSERT_TRUE(test::eventually([&] { return held[i]->out().find("connected") != std::string::npos; }))
        << held[i]->err();
  }
  std::map<std::string, Moved> moved;
  for (auto& c : held) c->signal(SIGUSR1);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(test::eventually([&] { return held[i]->out().find("sent=") != std::string::npos; }));
    moved[name_of("held" + std::to_string(i))] = parse_report(held[i]->out());
  }
  ASSERT_TRUE(test::eventually([&] {
    auto d = capture.deltas().snapshot();
    return std::ranges::all_of(moved, [&](const auto& m) { return d[m.first].received >= m.second.received; });
  })) << seen(capture);
  EXPECT_EQ(test::read_text(service_log_path()).find("is full"), std::string::npos);

  auto busy = spawn(kB, {program("busy"), "udp-load", ns_.address(kA), sink_port, "1", "20"});
  const std::string busy_name = name_of("busy");
  ASSERT_TRUE(test::eventually([&] {
    auto d = capture.deltas().snapshot();
    return d.count(busy_name) && d[busy_name].sent > 0;
  })) << seen(capture)
      << test::read_text(service_log_path());
  finish(*busy, true);
  for (auto& c : held) finish(*c, true);
  for (auto& c : idle) finish(*c, true);
  finish(*server, true);
  finish(*sink, true);
  capture.shutdown(db_);

  auto rows = stored();
  for (const auto& [name, m] : moved) {
    expect_close(rows[name].sent, m.sent, name + " sent");
    expect_close(rows[name].received, m.received, name + " received");
  }
}

// The kernel side names the process and its start time the way /proc does,
// so the name cache can tell it from a later process with the same id.
TEST_F(KernelCaptureTest, EventsCarryTheProcessIdentity) {
  std::mutex mu;
  std::vector<TrafficEvent> events;
  auto backend = make_ebpf_capture_backend(50ms);
  auto started = backend->start(
      [&](const TrafficEvent& e) {
        std::lock_guard lock(mu);
        events.push_back(e);
      },
      {});
  ASSERT_TRUE(started) << describe(started.error());

  auto server = spawn(kA, {program("isrv"), "serve", "udp", ns_.address(kA)});
  const std::string port = serve(*server);
  auto udp = spawn(kB, {program("iudp"), "udp", ns_.address(kA), port, "3", "100"});
  Moved moved = finish(*udp, false);
  ASSERT_EQ(moved.sent, 300u);
  auto server_start = system_process_info().start_time(static_cast<uint32_t>(server->pid()));
  ASSERT_TRUE(server_start);
  const uint32_t server_pid = static_cast<uint32_t>(server->pid());
  // The server's counts may come in a reading after it has ended, still
  // under its own name and start.
  finish(*server, true);
  auto received_by_server = [&] {
    std::lock_guard lock(mu);
    uint64_t n = 0;
    for (const auto& e : events)
      if (e.pid == server_pid && e.direction == TrafficDirection::Receive) n += e.bytes;
    return n;
  };
  ASSERT_TRUE(test::eventually([&] { return received_by_server() >= 300; }));
  (*started)->stop();

  std::lock_guard lock(mu);
  uint64_t received = 0;
  for (const auto& e : events) {
    if (e.pid != server_pid) continue;
    EXPECT_EQ(e.start_time, server_start);
    EXPECT_EQ(e.image_name, name_of("isrv"));
    if (e.direction == TrafficDirection::Receive) received += e.bytes;
  }
  EXPECT_EQ(received, 300u);
}

// The fallback sees TCP only, in its own namespace (here the pair's side A),
// and names a socket's process only while the process holds it: a
// connection kept open after its transfer is charged to its program, one
// that closed before a poll found it owned is read from the kernel's notice
// of its end and charged to its program or the system, and a connection
// that stays on the machine is charged to nobody, open or closed.
TEST_F(KernelCaptureTest, SocketDiagnosticsPollerCountsConnectionsAndNothingOverLoopback) {
  UsageCapture capture(real_clock());
  auto backend = make_sock_diag_capture_backend(50ms);
  {
    VethNamespaces::Inside inside(ns_, kA);
    ASSERT_TRUE(inside.status()) << inside.status().error();
    capture.start({backend.get()});
  }
  ASSERT_FALSE(capture.polling_mode()) << test::read_text(service_log_path());

  auto truth = move_over({{"127.0.0.1", kA, kA, "127.0.0.1", false},
                          {"::1", kA, kA, "::1", false},
                          {"own IPv4 address", kA, kA, ns_.address(kA), false},
                          {"own IPv6 address", kA, kA, ns_.address(kA, true), false},
                          {"veth, the client in side A", kB, kA, ns_.address(kB), true}},
                         false);
  const std::string closed = name_of("tc4");
  const Moved closed_moved = truth["tc4"];
  auto closed_seen = [&](UsageDeltas d) {
    return Moved{d[closed].sent + d["System"].sent, d[closed].received + d["System"].received};
  };
  ASSERT_TRUE(test::eventually([&] {
    const Moved got = closed_seen(capture.deltas().snapshot());
    return got.sent >= closed_moved.sent && got.received >= closed_moved.received;
  })) << seen(capture);

  auto server = spawn(kB, {program("psrv"), "serve", "tcp", ns_.address(kB, true)});
  const std::string port = serve(*server);
  auto client = spawn(kA, {program("pcli"), "held", ns_.address(kB, true), port, "2500000", "4000000"});
  ASSERT_TRUE(test::eventually([&] { return client->out().find("connected") != std::string::npos; })) << client->err();
  const std::string cli = name_of("pcli");
  client->signal(SIGUSR1);
  ASSERT_TRUE(test::eventually([&] { return client->out().find("sent=") != std::string::npos; })) << client->err();
  ASSERT_TRUE(test::eventually([&] {
    auto d = capture.deltas().snapshot();
    return d.count(cli) && d[cli].received >= 4'000'000;
  })) << seen(capture);
  Moved moved = finish(*client, true);
  finish(*server, true);
  capture.shutdown(db_);

  // Payload to the byte: neither handshake nor FINs.
  auto rows = stored();
  EXPECT_EQ(rows[cli].sent, moved.sent);
  EXPECT_EQ(rows[cli].received, moved.received);
  // What else side A moved: the closed connections, and not a byte of loopback.
  const Moved got = Moved{rows[closed].sent + rows["System"].sent, rows[closed].received + rows["System"].received};
  EXPECT_EQ(got.sent, closed_moved.sent) << "closed connections";
  EXPECT_EQ(got.received, closed_moved.received) << "closed connections";
  for (const auto& [role, m] : truth) {
    ASSERT_GT(m.sent + m.received, 0u) << role;
    if (role != "tc4") { EXPECT_FALSE(rows.count(name_of(role))) << role; }
  }
}

// The service as it runs: the same transfers over every kind of loopback
// add nothing to usage.db, over the veth pair each program what it moved.
TEST_F(KernelCaptureTest, TheServiceCountsTrafficOverAVethPairAndNothingOverLoopback) {
  auto service = spawn(std::nullopt, {BROLT_SERVICE_BIN, "standalone"});
  ASSERT_TRUE(test::eventually(
      [&] {
        return fs::exists(service_log_path()) &&
               test::read_text(service_log_path())
                       .find("ETW Trace session active. Collecting kernel network telemetry.") != std::string::npos;
      },
      60s))
      << (fs::exists(service_log_path()) ? test::read_text(service_log_path()) : "no log");
  ASSERT_NE(test::read_text(service_log_path()).find("Traffic capture mechanism: eBPF cgroup socket counters"),
            std::string::npos);

  const std::vector<Route> routes = {
      {"127.0.0.1", std::nullopt, std::nullopt, "127.0.0.1", false},
      {"elsewhere in 127.0.0.0/8", std::nullopt, std::nullopt, "127.3.2.1", false},
      {"::1", std::nullopt, std::nullopt, "::1", false},
      {"own IPv4 address", kA, kA, ns_.address(kA), false},
      {"own IPv6 address", kA, kA, ns_.address(kA, true), false},
      {"veth IPv4", kA, kB, ns_.address(kA), true},
      {"veth IPv6", kA, kB, ns_.address(kA, true), true},
  };
  auto truth = move_over(routes, true);
  service->signal(SIGTERM);
  ASSERT_EQ(service->wait(60s), std::optional<int>(0)) << service->err();

  auto rows = stored();
  for (size_t i = 0; i < routes.size(); i++) {
    SCOPED_TRACE(routes[i].name);
    for (const char* kind : {"ts", "tc", "us", "uc"}) {
      const std::string role = kind + std::to_string(i);
      const Moved& moved = truth[role];
      ASSERT_GT(moved.sent + moved.received, 0u) << role;
      if (!routes[i].counted) {
        EXPECT_FALSE(rows.count(name_of(role)))
            << role << ": " << rows[name_of(role)].sent << "/" << rows[name_of(role)].received;
        continue;
      }
      ASSERT_TRUE(rows.count(name_of(role))) << role << "\n" << test::read_text(service_log_path());
      expect_close(rows[name_of(role)].sent, moved.sent, role + " sent");
      expect_close(rows[name_of(role)].received, moved.received, role + " received");
    }
  }
}

}  // namespace
}  // namespace brolt
