// Per-process capture at full loopback speed: how exactly each kind of
// traffic is attributed, what the capture costs in CPU per GB, and how much
// it slows the traffic, with the loopback interface's own counters as the
// reference. Needs root. Usage: bench_capture [GB of bulk TCP, default 2]
// [ebpf|poller: the mechanism, default ebpf]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#ifdef BROLT_BENCH_LIBBPF
#include <bpf/bpf.h>
#endif

#include "common/files.h"
#include "common/service_log.h"
#include "platform/traffic_capture.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

using namespace brolt;
using namespace std::chrono_literals;

namespace {

struct Moved {
  uint64_t sent = 0, received = 0;
};

Moved parse(const std::string& out) {
  unsigned long long s = 0, r = 0;
  size_t at = out.find("sent=");
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "sent=%llu received=%llu", &s, &r) != 2) return {};
  return {s, r};
}

uint64_t lo_bytes() {
  auto text = read_file("/sys/class/net/lo/statistics/tx_bytes");
  return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Kernel time spent in our programs, from the kernel's own statistics.
struct BpfStats {
  uint64_t run_ns = 0, runs = 0;
};

#ifdef BROLT_BENCH_LIBBPF
uint32_t highest_prog_id() {
  uint32_t id = 0, next = 0;
  while (bpf_prog_get_next_id(id, &next) == 0) id = next;
  return id;
}

BpfStats bpf_stats_since(uint32_t first_id) {
  BpfStats total;
  uint32_t id = first_id, next = 0;
  while (bpf_prog_get_next_id(id, &next) == 0) {
    id = next;
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      std::string name = info.name;
      if (name == "stamp_socket" || name == "count_egress" || name == "count_ingress") {
        total.run_ns += info.run_time_ns;
        total.runs += info.run_cnt;
      }
    }
    ::close(fd);
  }
  return total;
}
#else
uint32_t highest_prog_id() { return 0; }
BpfStats bpf_stats_since(uint32_t) { return {}; }
#endif

class Bench {
 public:
  Bench() {
    set_service_log_echo(false);
    generator_ = BROLT_TRAFFIC_BIN;
  }

  std::string program(const std::string& role) {
    std::string name = fmt::format("bb{}-{}", ::getpid(), role);
    fs::copy_file(generator_, env_.dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(env_.dir() / name, fs::perms::owner_all);
    return (env_.dir() / name).string();
  }
  std::string name(const std::string& role) { return fmt::format("bb{}-{}", ::getpid(), role); }

  std::unique_ptr<test::ChildProcess> spawn(std::vector<std::string> argv) {
    return std::make_unique<test::ChildProcess>(std::move(argv), std::vector<std::pair<std::string, std::string>>{},
                                                env_.dir());
  }
  std::string port_of(test::ChildProcess& c) {
    int port = 0;
    test::eventually([&] { return std::sscanf(c.out().c_str(), "port=%d", &port) == 1; });
    return std::to_string(port);
  }
  Moved finish(test::ChildProcess& c, bool server) {
    if (server) c.signal(SIGTERM);
    c.wait(600s);
    return parse(c.out());
  }

  // One bulk transfer; returns its wall time in seconds.
  double bulk(const std::string& srv_role, const std::string& cli_role, const char* addr, uint64_t bytes,
              std::map<std::string, Moved>* truth) {
    auto srv = spawn({program(srv_role), "serve", "tcp", addr});
    std::string port = port_of(*srv);
    auto t0 = std::chrono::steady_clock::now();
    auto cli = spawn({program(cli_role), "tcp", addr, port, "1", "16", std::to_string(bytes)});
    Moved c = finish(*cli, false);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Moved s = finish(*srv, true);
    if (truth) {
      (*truth)[cli_role] = c;
      (*truth)[srv_role] = s;
    }
    return secs;
  }

  test::DataDirFixture env_;
  fs::path generator_;
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_capture needs root (it attaches kernel programs)\n");
    return 2;
  }
  const double gb = argc > 1 ? std::atof(argv[1]) : 2.0;
  const uint64_t bulk_bytes = static_cast<uint64_t>(gb * 1e9);
  const bool poller = argc > 2 && std::string(argv[2]) == "poller";
  Bench b;

  // Reference speed without the capture.
  double plain_secs = b.bulk("plainsrv", "plaincli", "127.0.0.1", bulk_bytes, nullptr);

  auto old_stats = read_file("/proc/sys/kernel/bpf_stats_enabled");
  auto set_stats = [](std::string_view v) {
    if (FILE* f = std::fopen("/proc/sys/kernel/bpf_stats_enabled", "w")) {
      std::fwrite(v.data(), 1, v.size(), f);
      std::fclose(f);
    }
  };
  set_stats("1");
  const uint32_t first_prog = highest_prog_id();

  auto db = open_usage_db(b.env_.dir() / "bench.db");
  if (!db) {
    std::fprintf(stderr, "db: %s\n", db.error().c_str());
    return 1;
  }
  UsageCapture capture(real_clock());
  auto backend = poller ? make_sock_diag_capture_backend() : make_ebpf_capture_backend();
  std::printf("mechanism: %s\n", backend->name().c_str());
  capture.start({backend.get()});
  if (capture.polling_mode()) {
    std::fprintf(stderr, "capture did not start: %s\n", read_file(service_log_path()).value_or("").c_str());
    return 1;
  }

  std::map<std::string, Moved> truth;
  std::map<std::string, std::string> kind;
  const uint64_t lo0 = lo_bytes();
  const double cpu0 = cpu_seconds();

  // Bulk TCP over IPv4, timed against the run without the capture.
  double captured_secs = b.bulk("bulksrv", "bulkcli", "127.0.0.1", bulk_bytes, &truth);
  kind["bulkcli"] = kind["bulksrv"] = "TCP bulk IPv4";
  b.bulk("bulk6srv", "bulk6cli", "::1", bulk_bytes / 4, &truth);
  kind["bulk6cli"] = kind["bulk6srv"] = "TCP bulk IPv6";

  {
    auto srv = b.spawn({b.program("shortsrv"), "serve", "tcp", "127.0.0.1"});
    std::string port = b.port_of(*srv);
    auto cli = b.spawn({b.program("shortcli"), "tcp", "127.0.0.1", port, "2000", "300", "2500"});
    truth["shortcli"] = b.finish(*cli, false);
    truth["shortsrv"] = b.finish(*srv, true);
    kind["shortcli"] = kind["shortsrv"] = "TCP 2000 short connections";
  }
  for (const char* addr : {"127.0.0.1", "::1"}) {
    std::string v = addr[0] == ':' ? "6" : "4";
    auto srv = b.spawn({b.program("udpsrv" + v), "serve", "udp", addr});
    std::string port = b.port_of(*srv);
    auto cli = b.spawn({b.program("udpcli" + v), "udp", addr, port, "20000", "1200"});
    truth["udpcli" + v] = b.finish(*cli, false);
    truth["udpsrv" + v] = b.finish(*srv, true);
    kind["udpcli" + v] = kind["udpsrv" + v] = "UDP ping-pong IPv" + v;
  }

  const BpfStats stats = bpf_stats_since(first_prog);  // before the programs are unloaded
  capture.shutdown(*db);
  const double cpu = cpu_seconds() - cpu0;
  const uint64_t lo = lo_bytes() - lo0;
  if (old_stats && !old_stats->empty()) set_stats(old_stats->substr(0, 1));

  std::map<std::string, Moved> rows;
  auto st = db->prepare("SELECT process_name, sum(bytes_sent), sum(bytes_received) FROM usage_events GROUP BY 1");
  while (*st->step())
    rows[st->col_text(0)] = {static_cast<uint64_t>(st->col_int64(1)), static_cast<uint64_t>(st->col_int64(2))};

  std::printf("%-30s %-10s %16s %16s %9s\n", "traffic", "program", "moved (bytes)", "captured", "ratio");
  uint64_t captured_total = 0, moved_total = 0;
  for (const auto& [role, moved] : truth) {
    Moved got = rows[b.name(role)];
    uint64_t m = moved.sent + moved.received, g = got.sent + got.received;
    captured_total += got.sent;
    moved_total += moved.sent;
    std::printf("%-30s %-10s %16llu %16llu %9.5f\n", kind[role].c_str(), role.c_str(), (unsigned long long)m,
                (unsigned long long)g, m ? static_cast<double>(g) / static_cast<double>(m) : 0.0);
  }
  std::printf("charged to \"System\" (no process found): %llu sent, %llu received\n",
              (unsigned long long)rows["System"].sent, (unsigned long long)rows["System"].received);
  const double lo_gb = static_cast<double>(lo) / 1e9;
  std::printf(
      "\nloopback interface bytes in the run: %llu; payload sent by the test programs: %llu; captured: %llu "
      "(%.4f of the interface bytes)\n",
      (unsigned long long)lo, (unsigned long long)moved_total, (unsigned long long)captured_total,
      lo ? static_cast<double>(captured_total) / static_cast<double>(lo) : 0.0);
  std::printf("service process CPU: %.3f s = %.1f ms per GB of interface traffic\n", cpu, cpu * 1000 / lo_gb);
  if (stats.runs)
    std::printf("kernel programs: %llu runs, %.3f s = %.1f ms per GB (%.0f ns per run)\n",
                (unsigned long long)stats.runs, static_cast<double>(stats.run_ns) / 1e9,
                static_cast<double>(stats.run_ns) / 1e6 / lo_gb,
                static_cast<double>(stats.run_ns) / static_cast<double>(stats.runs));
  std::printf("bulk TCP %.2f GB: %.2f s without capture (%.2f Gbit/s), %.2f s with (%.2f Gbit/s)\n", gb, plain_secs,
              gb * 8 / plain_secs, captured_secs, gb * 8 / captured_secs);
  return 0;
}
