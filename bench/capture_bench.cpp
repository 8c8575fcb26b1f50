// Per-process capture at full speed between two network namespaces joined by
// a veth pair (what moves over loopback is not counted): how exactly each
// kind of traffic is attributed, what the capture costs in CPU per Gbit/s
// (the kernel programs' own run time from the kernel's statistics, and the
// service's reader), and how much it slows the traffic; the programs' own
// byte counts and the veth interface's counters are the reference. Needs
// root.
//
//   bench_capture [GB of bulk TCP, default 2] [ebpf|poller, default ebpf]
//                 [short-lived processes, default 30000]
//                 [1400-byte datagrams, default 1000000]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#ifdef BROLT_BENCH_LIBBPF
#include <bpf/bpf.h>
#endif

#include "bench/thread_cpu.h"
#include "common/files.h"
#include "common/service_log.h"
#include "platform/traffic_capture.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/veth_namespaces.h"

// Handed to posix_spawnp in Bench::many, so the short-lived processes run with this process's
// environment.
extern char** environ;

using namespace brolt;
using namespace std::chrono_literals;
using test::VethNamespaces;

namespace {

// Byte counts as one program reports them; both stay zero when there is no readable report, which
// then shows in the table as nothing moved.
struct Moved {
  uint64_t sent = 0, received = 0;
};

// Searches for "sent=" rather than reading from the start, because a server's output opens with
// its port line: "port=5000", then "sent=10 received=20", gives {10, 20}. Unless both numbers
// parse, the result is zero for both.
Moved parse(const std::string& out) {
  unsigned long long s = 0, r = 0;
  size_t at = out.find("sent=");
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "sent=%llu received=%llu", &s, &r) != 2) return {};
  return {s, r};
}

// Bytes on the pair, each packet once: what its side A sent and received.
uint64_t veth_bytes(const VethNamespaces& ns) {
  VethNamespaces::Inside inside(ns, VethNamespaces::kA);
  // The thread-self path matters: a network namespace belongs to a thread, and this one shows the
  // counters of the namespace the calling thread has just entered. If entering failed, the text is
  // from the wrong namespace and the check below discards it.
  auto text = read_file("/proc/thread-self/net/dev");
  if (!inside.status() || !text) return 0;
  size_t at = text->find("va:");
  if (at == std::string::npos) return 0;
  unsigned long long rx = 0, tx = 0;
  // After the interface name come eight receive fields, then the transmit ones. The first number
  // is the received bytes, seven fields are skipped, and the ninth is the sent bytes.
  if (std::sscanf(text->c_str() + at + 3, "%llu %*u %*u %*u %*u %*u %*u %*u %llu", &rx, &tx) != 2) return 0;
  return rx + tx;
}

// Kernel time spent in our programs, from the kernel's own statistics: all
// of them, and how often the packet programs ran.
struct BpfStats {
  uint64_t run_ns = 0, runs = 0;
  // The kernel's counters only grow while a program stays loaded, so a stretch is the later
  // reading minus the earlier one; the fields are unsigned, and the other order would wrap.
  BpfStats operator-(const BpfStats& o) const { return {run_ns - o.run_ns, runs - o.runs}; }
};
bool packet_program(const std::string& name) { return name == "count_egress" || name == "count_ingress"; }
// Names are compared with what the kernel reports, which holds at most 15 characters.
// "uncount_dropped" fills that exactly; a longer program name would come back cut and never match
// here.
bool our_program(const std::string& name) {
  return packet_program(name) || name == "stamp_socket" || name == "note_exit" || name == "uncount_dropped";
}

#ifdef BROLT_BENCH_LIBBPF
// Walks the ids of the loaded programs in ascending order and keeps the last one, or 0 when there
// is none or the walk is refused. The kernel hands out rising ids, so programs loaded afterwards
// lie above it.
uint32_t highest_prog_id() {
  uint32_t id = 0, next = 0;
  while (bpf_prog_get_next_id(id, &next) == 0) id = next;
  return id;
}

// Sums over programs with an id above first_id only, so programs of the same names that were
// loaded before the bench started are left out.
BpfStats bpf_stats_since(uint32_t first_id) {
  BpfStats total;
  uint32_t id = first_id, next = 0;
  while (bpf_prog_get_next_id(id, &next) == 0) {
    id = next;
    int fd = bpf_prog_get_fd_by_id(id);
    // A program can be unloaded between being listed and being opened; it is passed over and the
    // walk goes on from its id.
    if (fd < 0) continue;
    // Zeroed because the kernel also reads this struct: its length and count fields say how much
    // room the caller offers for arrays, and zero asks for none.
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      std::string name = info.name;
      // Time is added for each of the capture's programs, but runs only for the packet programs.
      // With 100 packet runs taking 10 000 ns and 2 000 ns in the others, the table shows 120 ns a
      // run.
      if (our_program(name)) total.run_ns += info.run_time_ns;
      if (packet_program(name)) total.runs += info.run_cnt;
    }
    ::close(fd);
  }
  return total;
}
#else
// Without libbpf both functions give zero, so the kernel columns print as 0 while the rest of the
// bench works as before.
uint32_t highest_prog_id() { return 0; }
BpfStats bpf_stats_since(uint32_t) { return {}; }
#endif

// Runs the traffic programs on both sides of the pair. Each role, such as "bulksrv", is a copy of
// one generator under its own file name, and that name later ties a captured row to what the
// program itself reported.
class Bench {
 public:
  Bench() {
    set_service_log_echo(false);
    generator_ = BROLT_TRAFFIC_BIN;
  }

  // The process id in the name keeps these programs apart from those of another bench running at
  // the same time. The format must stay the same as in name(), which main uses to look up the
  // captured rows.
  std::string program(const std::string& role) {
    std::string name = fmt::format("bb{}-{}", ::getpid(), role);
    fs::copy_file(generator_, env_.dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(env_.dir() / name, fs::perms::owner_all);
    return (env_.dir() / name).string();
  }
  std::string name(const std::string& role) { return fmt::format("bb{}-{}", ::getpid(), role); }

  // Servers run in side A of the pair, clients in side B.
  std::unique_ptr<test::ChildProcess> spawn(VethNamespaces::Side side, std::vector<std::string> argv) {
    return std::make_unique<test::ChildProcess>(ns_.in(side, std::move(argv)),
                                                std::vector<std::pair<std::string, std::string>>{}, env_.dir());
  }
  std::string server_address(bool v6 = false) const { return ns_.address(VethNamespaces::kA, v6); }
  // The server chooses its port and prints it first, so waiting for that line also keeps a client
  // from starting too early. If the line never comes, the result is "0".
  std::string port_of(test::ChildProcess& c) {
    int port = 0;
    test::eventually([&] { return std::sscanf(c.out().c_str(), "port=%d", &port) == 1; });
    return std::to_string(port);
  }
  // A client ends by itself, while a server serves until SIGTERM and reports then. The output is
  // parsed only after the wait, when the report is complete.
  Moved finish(test::ChildProcess& c, bool server) {
    if (server) c.signal(SIGTERM);
    c.wait(600s);
    return parse(c.out());
  }

  // One bulk transfer; returns its wall time in seconds.
  double bulk(const std::string& srv_role, const std::string& cli_role, bool v6, uint64_t bytes,
              std::map<std::string, Moved>* truth) {
    const std::string addr = server_address(v6);
    auto srv = spawn(VethNamespaces::kA, {program(srv_role), "serve", "tcp", addr});
    std::string port = port_of(*srv);
    // The clock starts once the server has its port and stops when the client has exited, so the
    // server's start and shutdown stay out of the time. The client must finish before the server
    // is signalled, or the transfer would be cut short.
    auto t0 = std::chrono::steady_clock::now();
    auto cli = spawn(VethNamespaces::kB, {program(cli_role), "tcp", addr, port, "1", "16", std::to_string(bytes)});
    Moved c = finish(*cli, false);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Moved s = finish(*srv, true);
    // The reference run passes null: it happens before the capture starts, and its programs must
    // not appear in the table of captured traffic.
    if (truth) {
      (*truth)[cli_role] = c;
      (*truth)[srv_role] = s;
    }
    return secs;
  }

  // `count` runs of one program in side B, `parallel` at a time, each its
  // own process; returns the sum of what they report.
  Moved many(const std::string& prog, const std::vector<std::string>& args, int count, int parallel) {
    // One child still running: its pid for the reaping, the read end of the pipe its standard
    // output goes to, and the output gathered so far.
    struct Running {
      pid_t pid;
      int fd;
      std::string out;
    };
    std::vector<std::string> argv_text{prog};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    argv_text = ns_.in(VethNamespaces::kB, std::move(argv_text));
    // The pointers lead into the strings of argv_text, which must not change from here on. The
    // same null-terminated array serves every start.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<Running> running;
    Moved total;
    int started = 0;
    // Each round tops the children up to `parallel`, waits for output, then collects from those
    // that have some. A start that failed is not counted in `started`, so a later round tries it
    // again.
    while (started < count || !running.empty()) {
      while (started < count && static_cast<int>(running.size()) < parallel) {
        int p[2];
        // Close-on-exec keeps the other children from inheriting this pipe's write end; one that
        // held it would delay the end of file by which a child's exit is noticed. The copy made
        // onto descriptor 1 does not carry the flag.
        if (::pipe2(p, O_CLOEXEC) != 0) break;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        if (rc != 0) {
          ::close(p[0]);
          break;
        }
        running.push_back({pid, p[0], {}});
        started++;
      }
      std::vector<pollfd> fds;
      for (auto& r : running) fds.push_back({r.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      // fds[i] belongs to running[i], so the walk goes backwards: erasing entry 2 of 3 leaves
      // entries 0 and 1 still matched with their descriptors.
      for (size_t i = running.size(); i-- > 0;) {
        // A hang-up is reported even though only POLLIN was asked for, so a child that exits
        // without printing is collected too.
        if (!fds[i].revents) continue;
        char buf[256];
        ssize_t n = ::read(running[i].fd, buf, sizeof buf);
        if (n > 0) {
          running[i].out.append(buf, static_cast<size_t>(n));
          continue;
        }
        ::close(running[i].fd);
        ::waitpid(running[i].pid, nullptr, 0);
        // Reached only when the pipe gives no more data, so the output gathered over several reads
        // is whole.
        Moved m = parse(running[i].out);
        total.sent += m.sent;
        total.received += m.received;
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return total;
  }

  test::DataDirFixture env_;
  VethNamespaces ns_;
  fs::path generator_;
};

// What one stretch of traffic cost.
struct Cost {
  std::string what;
  uint64_t payload_bytes = 0;  // moved one way by the sending programs
  double wall_s = 0;
  BpfStats kernel;
  double reader_cpu_s = 0;
};

// CPU seconds per gigabit, times 100, is the percentage of one core needed at 1 Gbit/s: 0.8 s over
// 16 Gbit (2 GB) gives 5. The rate beside it is gigabits divided by wall time.
void print_cost(const Cost& c) {
  const double gbit = static_cast<double>(c.payload_bytes) * 8 / 1e9;
  const double kernel_s = static_cast<double>(c.kernel.run_ns) / 1e9;
  std::printf("%-34s %8.2f %9.2f %12llu %8.1f %14.3f %14.3f\n", c.what.c_str(), gbit, gbit / c.wall_s,
              (unsigned long long)c.kernel.runs,
              c.kernel.runs ? static_cast<double>(c.kernel.run_ns) / static_cast<double>(c.kernel.runs) : 0.0,
              kernel_s / gbit * 100, c.reader_cpu_s / gbit * 100);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_capture needs root (it attaches kernel programs)\n");
    return 2;
  }
  const double gb = argc > 1 ? std::atof(argv[1]) : 2.0;
  const uint64_t bulk_bytes = static_cast<uint64_t>(gb * 1e9);
  const bool poller = argc > 2 && std::string(argv[2]) == "poller";
  const int short_lived = argc > 3 ? std::atoi(argv[3]) : 30000;
  const long datagrams = argc > 4 ? std::atol(argv[4]) : 1'000'000;
  Bench b;
  if (auto made = b.ns_.create(); !made) {
    std::fprintf(stderr, "veth pair: %s\n", made.error().c_str());
    return 1;
  }

  // Reference speed without the capture.
  double plain_secs = b.bulk("plainsrv", "plaincli", false, bulk_bytes, nullptr);

  // Read before it is overwritten, since the setting applies to the whole machine and is put back
  // after the run. The kernel gathers run times and run counts only while it is on.
  auto old_stats = read_file("/proc/sys/kernel/bpf_stats_enabled");
  auto set_stats = [](std::string_view v) {
    if (FILE* f = std::fopen("/proc/sys/kernel/bpf_stats_enabled", "w")) {
      std::fwrite(v.data(), 1, v.size(), f);
      std::fclose(f);
    }
  };
  set_stats("1");
  // Must be taken before the capture loads its programs; everything above this id is then what
  // bpf_stats_since looks through.
  const uint32_t first_prog = highest_prog_id();

  auto db = open_usage_db(b.env_.dir() / "bench.db");
  if (!db) {
    std::fprintf(stderr, "db: %s\n", db.error().c_str());
    return 1;
  }
  UsageCapture capture(real_clock());
  auto backend = poller ? make_sock_diag_capture_backend() : make_ebpf_capture_backend();
  std::printf("mechanism: %s\n", backend->name().c_str());
  {
    // The poller sees its own namespace only: the servers' side.
    VethNamespaces::Inside inside(b.ns_, VethNamespaces::kA);
    if (!inside.status()) {
      std::fprintf(stderr, "%s\n", inside.status().error().c_str());
      return 1;
    }
    // A new thread inherits the network namespace of the thread that creates it, so the capture
    // has to be started inside this block. It gets a bare pointer; main keeps the backend alive
    // past the shutdown.
    capture.start({backend.get()});
  }
  if (capture.polling_mode()) {
    set_stats("0");
    std::fprintf(stderr, "capture did not start: %s\n", read_file(service_log_path()).value_or("").c_str());
    return 1;
  }

  std::map<std::string, Moved> truth;
  std::map<std::string, std::string> kind;
  std::vector<Cost> costs;
  // Taken after the reference transfer, whose bytes are therefore not part of the interface total.
  const uint64_t veth0 = veth_bytes(b.ns_);

  // Wraps a stretch of traffic whose cost is wanted, with the counters read before and after it.
  // `run` returns the payload moved one way. Traffic run outside it is checked for attribution
  // only.
  auto measured = [&](const std::string& what, auto&& run) {
    Cost c{what};
    BpfStats k0 = bpf_stats_since(first_prog);
    double cpu0 = bench::other_threads_cpu();
    auto t0 = std::chrono::steady_clock::now();
    c.payload_bytes = run();
    // The reader's share of this stretch includes its next poll.
    std::this_thread::sleep_for(1500ms);
    // The pause is taken off again: a run of 10 s is read as 11.5 s and recorded as 10. The CPU
    // figures keep what was spent during the pause.
    c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 1.5;
    c.kernel = bpf_stats_since(first_prog) - k0;
    c.reader_cpu_s = bench::other_threads_cpu() - cpu0;
    costs.push_back(c);
  };

  double captured_secs = 0;
  measured("TCP bulk IPv4", [&] {
    // bulk's own time is kept for the closing comparison because it is measured just as plain_secs
    // was; the wall time in Cost also covers starting and stopping the server.
    captured_secs = b.bulk("bulksrv", "bulkcli", false, bulk_bytes, &truth);
    return truth["bulksrv"].sent;
  });
  kind["bulkcli"] = kind["bulksrv"] = "TCP bulk IPv4";
  // A quarter of the bulk size, by default 500 MB, which is enough to compare byte counts.
  b.bulk("bulk6srv", "bulk6cli", true, bulk_bytes / 4, &truth);
  kind["bulk6cli"] = kind["bulk6srv"] = "TCP bulk IPv6";

  {
    auto srv = b.spawn(VethNamespaces::kA, {b.program("shortsrv"), "serve", "tcp", b.server_address()});
    std::string port = b.port_of(*srv);
    auto cli =
        b.spawn(VethNamespaces::kB, {b.program("shortcli"), "tcp", b.server_address(), port, "2000", "300", "2500"});
    truth["shortcli"] = b.finish(*cli, false);
    truth["shortsrv"] = b.finish(*srv, true);
    kind["shortcli"] = kind["shortsrv"] = "TCP 2000 short connections";
  }
  for (bool v6 : {false, true}) {
    // The suffix gives each IP version its own program names, so their rows stay apart in the
    // database.
    const std::string v = v6 ? "6" : "4", addr = b.server_address(v6);
    auto srv = b.spawn(VethNamespaces::kA, {b.program("udpsrv" + v), "serve", "udp", addr});
    std::string port = b.port_of(*srv);
    auto cli = b.spawn(VethNamespaces::kB, {b.program("udpcli" + v), "udp", addr, port, "20000", "1200"});
    truth["udpcli" + v] = b.finish(*cli, false);
    truth["udpsrv" + v] = b.finish(*srv, true);
    kind["udpcli" + v] = kind["udpsrv" + v] = "UDP ping-pong IPv" + v;
  }
  measured("UDP stream, 1400-byte datagrams", [&] {
    auto srv = b.spawn(VethNamespaces::kA, {b.program("dgramsink"), "serve", "udp-sink", b.server_address()});
    std::string port = b.port_of(*srv);
    auto cli = b.spawn(VethNamespaces::kB, {b.program("dgramsend"), "udp-send", b.server_address(), port,
                                            std::to_string(datagrams), "1400"});
    truth["dgramsend"] = b.finish(*cli, false);
    std::this_thread::sleep_for(300ms);  // the sink takes what is queued
    truth["dgramsink"] = b.finish(*srv, true);
    // Counted at the sender: datagrams dropped on the way lower only the sink's received count. By
    // default this is 1 000 000 times 1400 bytes, or 11.2 Gbit.
    return truth["dgramsend"].sent;
  });
  kind["dgramsend"] = kind["dgramsink"] = "UDP stream 1400-byte datagrams";
  if (short_lived > 0) {
    auto srv = b.spawn(VethNamespaces::kA, {b.program("lifesrv"), "serve", "udp", b.server_address()});
    std::string port = b.port_of(*srv);
    auto t0 = std::chrono::steady_clock::now();
    // All these processes run the same file, so they share one name and one summed row, which is
    // compared with the sum of their reports.
    truth["lifecli"] = b.many(b.program("lifecli"), {"udp", b.server_address(), port, "1", "1000"}, short_lived, 32);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    truth["lifesrv"] = b.finish(*srv, true);
    kind["lifecli"] = fmt::format("{} short-lived processes", short_lived);
    kind["lifesrv"] = "their server";
    std::printf("%d short-lived processes in %.1f s (%.0f a second)\n", short_lived, secs, short_lived / secs);
  }

  // The capture is given the database only here, so this call has to come before the query below.
  // It also ends the capture before the interface is read for the last time.
  capture.shutdown(*db);
  const uint64_t veth = veth_bytes(b.ns_) - veth0;
  // Only the first character is written back, without the line end; "0" stands in when the old
  // value could not be read.
  set_stats(old_stats && !old_stats->empty() ? old_stats->substr(0, 1) : "0");

  std::map<std::string, Moved> rows;
  auto st = db->prepare("SELECT process_name, sum(bytes_sent), sum(bytes_received) FROM usage_events GROUP BY 1");
  while (*st->step())
    rows[st->col_text(0)] = {static_cast<uint64_t>(st->col_int64(1)), static_cast<uint64_t>(st->col_int64(2))};

  std::printf("\n%-34s %-10s %16s %16s %9s\n", "traffic", "program", "moved (bytes)", "captured", "ratio");
  uint64_t captured_total = 0, moved_total = 0;
  for (const auto& [role, moved] : truth) {
    // A program without a captured row gets a zero entry here and shows a ratio of 0.
    Moved got = rows[b.name(role)];
    uint64_t m = moved.sent + moved.received, g = got.sent + got.received;
    // The totals take only sent bytes, since what one program sends its peer counts as received;
    // adding both would count the traffic twice, while veth_bytes counts each packet once. The
    // ratio per program uses both directions.
    captured_total += got.sent;
    moved_total += moved.sent;
    std::printf("%-34s %-10s %16llu %16llu %9.5f\n", kind[role].c_str(), role.c_str(), (unsigned long long)m,
                (unsigned long long)g, m ? static_cast<double>(g) / static_cast<double>(m) : 0.0);
  }
  std::printf("charged to \"System\" (no process found): %llu sent, %llu received\n",
              (unsigned long long)rows["System"].sent, (unsigned long long)rows["System"].received);
  // Interface bytes include packet headers, so the share stays below 1 even if all payload is
  // captured: 1400 bytes of UDP payload over IPv4 make a 1442-byte frame, or about 0.971.
  std::printf(
      "veth interface bytes in the run: %llu; payload sent by the test programs: %llu; captured: %llu "
      "(%.4f of the interface bytes)\n",
      (unsigned long long)veth, (unsigned long long)moved_total, (unsigned long long)captured_total,
      veth ? static_cast<double>(captured_total) / static_cast<double>(veth) : 0.0);

  std::printf(
      "\nCPU per Gbit/s of payload (every packet passes both the egress and the ingress program; the\n"
      "kernel time is all of the capture's programs, ns/run divides it by the packet programs' runs)\n"
      "%-34s %8s %9s %12s %8s %14s %14s\n",
      "traffic", "Gbit", "Gbit/s", "prog runs", "ns/run", "kernel %core", "reader %core");
  for (const auto& c : costs) print_cost(c);
  // Both rates use the requested size, so they differ only by the two times: 2 GB in 4 s is 4
  // Gbit/s.
  std::printf("bulk TCP %.2f GB: %.2f s without capture (%.2f Gbit/s), %.2f s with (%.2f Gbit/s)\n", gb, plain_secs,
              gb * 8 / plain_secs, captured_secs, gb * 8 / captured_secs);
  std::printf("bpf_stats_enabled set back to %s\n",
              read_file("/proc/sys/kernel/bpf_stats_enabled").value_or("?").substr(0, 1).c_str());
  return 0;
}
