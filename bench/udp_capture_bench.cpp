// What the per-process capture costs for UDP and TCP, measured with iperf3
// over loopback: CPU per Gbit/s with no kernel programs loaded, with ours
// (the service's capture, its reader included) and, given an object file,
// with the cgroup programs of another build of the kernel side attached as
// they are; the kernel's own run time per program run, beside an empty
// program attached in the same traffic (what the statistics themselves
// add); and a UDP receiver with a small receive buffer, its charged bytes
// beside the bytes it read. CPU is the iperf3 processes' own (getrusage of
// the reaped children, which holds the loopback softirq work done in their
// context) plus the capture reader's thread. Needs root and iperf3.
//
//   bench_udp_capture [seconds per run, default 4] [runs, default 3]
//                     [UDP rate, default 1G] [older kernel object file]
#ifndef BROLT_BENCH_LIBBPF
#include <cstdio>
int main() {
  std::fprintf(stderr, "bench_udp_capture was built without libbpf\n");
  return 2;
}
#else
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

std::string cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, devno, root, mount_point;
    before >> id >> parent >> devno >> root >> mount_point;
    if (root == "/") return mount_point;
  }
  return {};
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool listening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format(":{:04X} ", port);
  while (std::getline(in, line))
    if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
  return false;
}

double children_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads other than the calling one: the
// capture's reader.
double other_threads_cpu() {
  const pid_t self = ::gettid();
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    if (tid <= 0 || tid == self) continue;
    auto stat = read_file(fmt::format("/proc/self/task/{}/schedstat", tid));
    if (stat) total += static_cast<double>(std::strtoull(stat->c_str(), nullptr, 10)) / 1e9;
  }
  ::closedir(dir);
  return total;
}

void set_stats(const std::string& v) {
  if (FILE* f = std::fopen("/proc/sys/kernel/bpf_stats_enabled", "w")) {
    std::fputs(v.c_str(), f);
    std::fclose(f);
  }
}

struct ProgStats {
  uint64_t run_ns = 0, runs = 0;
};

// The packet programs loaded since `first_id` under these names, summed.
ProgStats stats_of(uint32_t first_id, const std::vector<std::string>& names, uint32_t last_id = UINT32_MAX) {
  ProgStats total;
  uint32_t id = first_id, next = 0;
  while (bpf_prog_get_next_id(id, &next) == 0 && next <= last_id) {
    id = next;
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 &&
        std::find(names.begin(), names.end(), std::string(info.name)) != names.end()) {
      total.run_ns += info.run_time_ns;
      total.runs += info.run_cnt;
    }
    ::close(fd);
  }
  return total;
}

uint32_t highest_prog_id() {
  uint32_t id = 0, next = 0;
  while (bpf_prog_get_next_id(id, &next) == 0) id = next;
  return id;
}

ProgStats stats_of_fd(int fd) {
  bpf_prog_info info{};
  uint32_t len = sizeof info;
  if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0) return {};
  return {info.run_time_ns, info.run_cnt};
}

// Programs attached at the cgroup root by someone else (other tests on this
// machine): they add their own cost to every run.
uint32_t foreign_programs(int cg) {
  uint32_t total = 0;
  for (auto type : {BPF_CGROUP_INET_EGRESS, BPF_CGROUP_INET_INGRESS}) {
    uint32_t ids[64], count = 64;
    if (bpf_prog_query(cg, type, 0, nullptr, ids, &count) == 0) total += count;
  }
  return total;
}

// Attached programs that detach when this goes.
struct Attached {
  std::vector<int> fds;
  bpf_object* obj = nullptr;
  ~Attached() {
    for (int fd : fds) ::close(fd);
    if (obj) bpf_object__close(obj);
  }
};

// An empty packet program on both ways: the floor of a run as the kernel's
// statistics see it.
std::unique_ptr<Attached> attach_empty(int cg, int& prog_fd) {
  bpf_insn insns[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  prog_fd = bpf_prog_load(BPF_PROG_TYPE_CGROUP_SKB, "empty_skb", "GPL", insns, 2, nullptr);
  if (prog_fd < 0) return nullptr;
  auto a = std::make_unique<Attached>();
  a->fds.push_back(prog_fd);
  for (auto type : {BPF_CGROUP_INET_EGRESS, BPF_CGROUP_INET_INGRESS}) {
    int link = bpf_link_create(prog_fd, cg, type, nullptr);
    if (link >= 0) a->fds.push_back(link);
  }
  return a;
}

// Another build's kernel side, its cgroup programs attached as they are.
std::unique_ptr<Attached> attach_object(const std::string& path, int cg) {
  auto a = std::make_unique<Attached>();
  a->obj = bpf_object__open_file(path.c_str(), nullptr);
  if (!a->obj || bpf_object__load(a->obj) != 0) return nullptr;
  bpf_program* p;
  bpf_object__for_each_program(p, a->obj) {
    if (std::string_view(bpf_program__section_name(p)).starts_with("cgroup")) {
      bpf_link* link = bpf_program__attach_cgroup(p, cg);
      if (!link) return nullptr;
      a->fds.push_back(dup(bpf_link__fd(link)));
      bpf_link__disconnect(link);
      bpf_link__destroy(link);
    }
  }
  return a;
}

class Bench {
 public:
  Bench() { set_service_log_echo(false); }

  std::string program(const std::string& role) {
    std::string name = fmt::format("bu{}-{}", ::getpid(), role);
    fs::copy_file("/usr/bin/iperf3", env_.dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(env_.dir() / name, fs::perms::owner_all);
    return (env_.dir() / name).string();
  }
  std::string name(const std::string& role) { return fmt::format("bu{}-{}", ::getpid(), role); }

  struct Run {
    double gbit = 0, wall_s = 0, cpu_s = 0;
    nlohmann::json client, server;
  };

  // One iperf3 test; UDP with 1400-byte datagrams at `rate`.
  Run iperf(bool udp, const std::string& rate, int seconds, const std::string& window, const std::string& role) {
    Run r;
    const std::string port = std::to_string(free_port());
    test::ChildProcess srv({program(role + "srv"), "-s", "-1", "-J", "-B", "127.0.0.1", "-p", port}, {}, env_.dir());
    if (!test::eventually([&] { return listening(std::stoi(port)); }, 10s)) return r;
    std::vector<std::string> argv{program(role + "cli"), "-c", "127.0.0.1", "-p", port, "-t", std::to_string(seconds),
                                  "-J"};
    if (udp) argv.insert(argv.end(), {"-u", "-b", rate, "-l", "1400"});
    if (!window.empty()) argv.insert(argv.end(), {"-w", window});
    const double cpu0 = children_cpu() + other_threads_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    test::ChildProcess cli(argv, {}, env_.dir());
    cli.wait(std::chrono::seconds(seconds + 30));
    srv.wait(30s);
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_s = children_cpu() + other_threads_cpu() - cpu0;
    r.client = nlohmann::json::parse(cli.out(), nullptr, false);
    r.server = nlohmann::json::parse(srv.out(), nullptr, false);
    try {
      const auto& end = r.client.at("end");
      const double bytes = udp ? end.at("sum").at("bytes").get<double>() : end.at("sum_received").at("bytes").get<double>();
      r.gbit = bytes * 8 / 1e9;
    } catch (const std::exception&) {
      std::fprintf(stderr, "iperf3 gave no result: %s %s\n", cli.out().c_str(), cli.err().c_str());
    }
    return r;
  }

  test::DataDirFixture env_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_udp_capture needs root (it attaches kernel programs)\n");
    return 2;
  }
  if (!fs::exists("/usr/bin/iperf3")) {
    std::fprintf(stderr, "bench_udp_capture needs iperf3\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 4;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string rate = argc > 3 ? argv[3] : "1G";
  const std::string older = argc > 4 ? argv[4] : "";
  const std::string mount = cgroup2_mount();
  const int cg = mount.empty() ? -1 : ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg < 0) {
    std::fprintf(stderr, "no cgroup v2 mount\n");
    return 1;
  }
  libbpf_set_print([](enum libbpf_print_level, const char*, va_list) { return 0; });
  const std::string old_stats = read_file("/proc/sys/kernel/bpf_stats_enabled").value_or("0\n").substr(0, 1);
  set_stats("0");
  Bench b;

  // CPU per Gbit/s, the settings taking turns so that drifting load on the
  // machine falls on each alike.
  std::vector<std::string> settings{"none", "ours"};
  if (!older.empty()) settings.push_back("older");
  std::map<std::string, std::vector<double>> cost, speed;  // "UDP none" -> per run
  uint32_t foreign = 0;
  for (int run = 0; run < runs; run++) {
    for (const auto& setting : settings) {
      std::unique_ptr<UsageCapture> capture;
      std::unique_ptr<CaptureBackend> backend;
      std::unique_ptr<Attached> attached;
      if (setting == "ours") {
        capture = std::make_unique<UsageCapture>(real_clock());
        backend = make_ebpf_capture_backend();
        capture->start({backend.get()});
        if (capture->polling_mode()) {
          std::fprintf(stderr, "capture did not start: %s\n", read_file(service_log_path()).value_or("").c_str());
          return 1;
        }
      } else if (setting == "older") {
        attached = attach_object(older, cg);
        if (!attached) {
          std::fprintf(stderr, "could not attach %s\n", older.c_str());
          return 1;
        }
      } else {
        foreign = std::max(foreign, foreign_programs(cg));
      }
      for (bool udp : {true, false}) {
        auto r = b.iperf(udp, rate, seconds, "", udp ? "u" : "t");
        const std::string key = fmt::format("{} {}", udp ? "UDP" : "TCP", setting);
        if (r.gbit > 0) {
          cost[key].push_back(r.cpu_s / r.gbit * 100);
          speed[key].push_back(r.gbit / r.wall_s);
        }
      }
      if (capture) {
        auto db = open_usage_db(b.env_.dir() / "cost.db");
        if (db) capture->shutdown(*db);
      }
    }
  }
  std::printf("iperf3 over loopback, %d s per run, median of %d runs; UDP at %s with 1400-byte datagrams\n", seconds,
              runs, rate.c_str());
  if (foreign)
    std::printf("note: %u programs of others were attached at the cgroup root during the runs without ours\n",
                foreign);
  std::printf("%-14s %10s %22s %22s\n", "traffic", "Gbit/s", "CPU %core per Gbit/s", "capture %core/Gbit/s");
  for (const char* proto : {"UDP", "TCP"}) {
    const double base = median(cost[fmt::format("{} none", proto)]);
    for (const auto& setting : settings) {
      const std::string key = fmt::format("{} {}", proto, setting);
      const double c = median(cost[key]);
      std::printf("%-14s %10.2f %22.3f %22.3f\n", key.c_str(), median(speed[key]), c, setting == "none" ? 0.0 : c - base);
    }
  }

  // Run time per program run from the kernel's statistics, beside an empty
  // program in the same traffic.
  std::printf("\nkernel run time per run (bpf_stats_enabled=1), UDP at %s\n", rate.c_str());
  std::printf("%-10s %-16s %12s %10s %16s\n", "programs", "program", "runs", "ns/run", "minus empty");
  for (const auto& setting : settings) {
    if (setting == "none") continue;
    const uint32_t first = highest_prog_id();
    std::unique_ptr<UsageCapture> capture;
    std::unique_ptr<CaptureBackend> backend;
    std::unique_ptr<Attached> attached;
    if (setting == "ours") {
      capture = std::make_unique<UsageCapture>(real_clock());
      backend = make_ebpf_capture_backend();
      capture->start({backend.get()});
    } else {
      attached = attach_object(older, cg);
    }
    const uint32_t last = highest_prog_id();  // ours, not what others load later
    int empty_fd = -1;
    auto empty = attach_empty(cg, empty_fd);
    set_stats("1");
    const ProgStats e0 = empty ? stats_of_fd(empty_fd) : ProgStats{};
    std::map<std::string, ProgStats> before;
    for (const char* p : {"count_egress", "count_ingress"}) before[p] = stats_of(first, {p}, last);
    b.iperf(true, rate, seconds, "", "s");
    std::map<std::string, ProgStats> after;
    for (const char* p : {"count_egress", "count_ingress"}) after[p] = stats_of(first, {p}, last);
    const ProgStats e1 = empty ? stats_of_fd(empty_fd) : ProgStats{};
    set_stats("0");
    const double empty_ns =
        e1.runs > e0.runs ? static_cast<double>(e1.run_ns - e0.run_ns) / static_cast<double>(e1.runs - e0.runs) : 0;
    for (const auto& [p, s] : after) {
      const uint64_t n = s.runs - before[p].runs, ns = s.run_ns - before[p].run_ns;
      const double per = n ? static_cast<double>(ns) / static_cast<double>(n) : 0;
      std::printf("%-10s %-16s %12llu %10.1f %16.1f\n", setting.c_str(), p.c_str(), (unsigned long long)n, per,
                  per - empty_ns);
    }
    std::printf("%-10s %-16s %12llu %10.1f\n", setting.c_str(), "empty program",
                (unsigned long long)(e1.runs - e0.runs), empty_ns);
    empty.reset();
    if (capture) {
      auto db = open_usage_db(b.env_.dir() / "stats.db");
      if (db) capture->shutdown(*db);
    }
  }

  // A receiver with a small receive buffer under a stream it cannot keep up
  // with: the bytes charged to it beside the bytes it read.
  {
    auto db = open_usage_db(b.env_.dir() / "small.db");
    if (!db) return 1;
    UsageCapture capture(real_clock());
    auto backend = make_ebpf_capture_backend();
    capture.start({backend.get()});
    auto r = b.iperf(true, "4G", seconds, "32K", "small");
    capture.shutdown(*db);
    std::map<std::string, std::pair<int64_t, int64_t>> rows;
    auto st = db->prepare("SELECT process_name, sum(bytes_sent), sum(bytes_received) FROM usage_events GROUP BY 1");
    while (*st->step()) rows[st->col_text(0)] = {st->col_int64(1), st->col_int64(2)};
    double read = 0, lost = 0, sent = 0;
    try {
      read = r.server.at("end").at("sum_received").at("bytes").get<double>();
      lost = r.server.at("end").at("sum_received").at("lost_percent").get<double>();
      sent = r.client.at("end").at("sum").at("bytes").get<double>();
    } catch (const std::exception&) {
      std::fprintf(stderr, "iperf3 server gave no result\n");
    }
    const auto charged = rows[b.name("smallsrv")];
    std::printf(
        "\nUDP receiver with a 32 KiB receive buffer, sender at 4G: sent %.0f bytes, %.1f %% lost; the receiver read "
        "%.0f bytes and was charged %lld received (%.4f of what it read; its control connection adds a few hundred "
        "bytes)\n",
        sent, lost, read, (long long)charged.second, read > 0 ? static_cast<double>(charged.second) / read : 0.0);
  }
  set_stats(old_stats);
  std::printf("bpf_stats_enabled set back to %s\n",
              read_file("/proc/sys/kernel/bpf_stats_enabled").value_or("?").substr(0, 1).c_str());
  ::close(cg);
  return 0;
}
#endif
