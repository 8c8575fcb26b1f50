// What the per-process capture costs for UDP and TCP, measured with iperf3
// between two network namespaces joined by a veth pair (traffic over
// loopback is not counted, so its cost there says little): CPU per Gbit/s
// with no kernel programs loaded, with ours (the service's capture, its
// reader included) and, given an object file, with the cgroup programs of
// another build of the kernel side attached as they are; the kernel's own
// run time per program run, beside an empty program attached in the same
// traffic (what the statistics themselves add); and a UDP receiver with a
// small receive buffer, its charged bytes beside the bytes it read; and the
// same costs in one thread that sends to itself across the pair, where the
// settings take turns many times. CPU is the iperf3 processes' own (getrusage
// of the reaped children, which holds the receiving softirq work done in
// their context) plus the capture reader's thread. Needs root and iperf3.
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
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bench/thread_cpu.h"
#include "common/files.h"
#include "common/service_log.h"
#include "platform/traffic_capture.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/veth_namespaces.h"

using namespace brolt;
using namespace std::chrono_literals;
using test::VethNamespaces;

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

// Whether a process's namespace has a TCP listener on `port`.
bool listening(pid_t pid, int port) {
  std::ifstream in(fmt::format("/proc/{}/net/tcp", pid));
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

// A socket made in one side of the pair; it stays there.
int socket_in(const VethNamespaces& ns, VethNamespaces::Side side, int type) {
  VethNamespaces::Inside inside(ns, side);
  return inside.status() ? ::socket(AF_INET, type, 0) : -1;
}

// CPU nanoseconds per payload byte of one thread moving data to itself
// across the pair (its receiving socket in side A, its sending one in B; the
// receive work runs in the sending thread): datagrams of 1400 bytes in
// bursts it then reads back, or a TCP connection it writes to and reads from.
double self_loop_ns_per_byte(const VethNamespaces& pair, bool udp) {
  constexpr size_t kDatagram = 1400, kBurst = 32, kChunk = 65536;
  const uint64_t total = udp ? 40'000 * kDatagram : 256ull << 20;
  const int type = udp ? SOCK_DGRAM : SOCK_STREAM;
  int rx = socket_in(pair, VethNamespaces::kA, type), tx = socket_in(pair, VethNamespaces::kB, type);
  if (rx < 0 || tx < 0) return 0;
  int big = 8 << 20;
  ::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, pair.address(VethNamespaces::kA).c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  int data_fd = rx;
  if (!udp) ::listen(rx, 1);
  if (::connect(tx, reinterpret_cast<sockaddr*>(&a), len) != 0) return 0;
  if (!udp) {
    data_fd = ::accept(rx, nullptr, nullptr);
    ::setsockopt(data_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(tx, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  }
  std::vector<char> out(udp ? kDatagram : kChunk, 'x'), in(kChunk);
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  uint64_t moved = 0;
  while (moved < total) {
    uint64_t sent = 0;
    for (size_t i = 0; i < (udp ? kBurst : 1); i++) {
      ssize_t w = ::send(tx, out.data(), out.size(), 0);
      if (w > 0) sent += static_cast<uint64_t>(w);
    }
    uint64_t got = 0;
    while (got < sent) {
      ssize_t r = ::recv(data_fd, in.data(), in.size(), udp ? MSG_DONTWAIT : 0);
      if (r <= 0) break;  // a datagram lost on the way: none with this buffer
      got += static_cast<uint64_t>(r);
    }
    moved += got;
    if (got == 0) break;
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  if (data_fd != rx) ::close(data_fd);
  ::close(rx);
  ::close(tx);
  const double ns = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e9 + static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  return moved ? ns / static_cast<double>(moved) : 0;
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
    const std::string server = ns_.address(VethNamespaces::kA);
    test::ChildProcess srv(
        ns_.in(VethNamespaces::kA, {program(role + "srv"), "-s", "-1", "-J", "-B", server, "-p", port}), {},
        env_.dir());
    if (!test::eventually([&] { return listening(srv.pid(), std::stoi(port)); }, 10s)) return r;
    std::vector<std::string> argv{program(role + "cli"), "-c", server, "-p", port, "-t", std::to_string(seconds), "-J"};
    if (udp) argv.insert(argv.end(), {"-u", "-b", rate, "-l", "1400"});
    if (!window.empty()) argv.insert(argv.end(), {"-w", window});
    const double cpu0 = children_cpu() + bench::other_threads_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    test::ChildProcess cli(ns_.in(VethNamespaces::kB, argv), {}, env_.dir());
    cli.wait(std::chrono::seconds(seconds + 30));
    srv.wait(30s);
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_s = children_cpu() + bench::other_threads_cpu() - cpu0;
    r.client = nlohmann::json::parse(cli.out(), nullptr, false);
    r.server = nlohmann::json::parse(srv.out(), nullptr, false);
    try {
      const auto& end = r.client.at("end");
      const double bytes =
          udp ? end.at("sum").at("bytes").get<double>() : end.at("sum_received").at("bytes").get<double>();
      r.gbit = bytes * 8 / 1e9;
    } catch (const std::exception&) {
      std::fprintf(stderr, "iperf3 gave no result: %s %s\n", cli.out().c_str(), cli.err().c_str());
    }
    return r;
  }

  test::DataDirFixture env_;
  VethNamespaces ns_;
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
  if (auto made = b.ns_.create(); !made) {
    std::fprintf(stderr, "veth pair: %s\n", made.error().c_str());
    return 1;
  }

  // CPU per Gbit/s, the settings taking turns so that drifting load on the
  // machine falls on each alike.
  std::vector<std::string> settings{"none", "ours"};
  if (!older.empty()) settings.push_back("older");
  std::map<std::string, std::vector<double> > cost, speed;  // "UDP none" -> per run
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
  std::printf("iperf3 over a veth pair, %d s per run, median of %d runs; UDP at %s with 1400-byte datagrams\n", seconds,
              runs, rate.c_str());
  if (foreign)
    std::printf("note: %u programs of others were attached at the cgroup root during the runs without ours\n", foreign);
  std::printf("%-14s %10s %22s %22s\n", "traffic", "Gbit/s", "CPU %core per Gbit/s", "capture %core/Gbit/s");
  for (const char* proto : {"UDP", "TCP"}) {
    const double base = median(cost[fmt::format("{} none", proto)]);
    for (const auto& setting : settings) {
      const std::string key = fmt::format("{} {}", proto, setting);
      const double c = median(cost[key]);
      std::printf("%-14s %10.2f %22.3f %22.3f\n", key.c_str(), median(speed[key]), c,
                  setting == "none" ? 0.0 : c - base);
    }
  }

  // Run time per program run from the kernel's statistics. Every program
  // runs on the same packets at the same time (an empty one first, then ours
  // and the older ones in both orders), so the machine's load falls on each
  // alike; the empty one is what the statistics and the hook alone cost.
  std::printf("\nkernel run time per run (bpf_stats_enabled=1), iperf3 UDP at %s, all programs attached at once\n",
              rate.c_str());
  std::printf("%-16s %-10s %-14s %12s %10s %14s\n", "order", "programs", "program", "runs", "ns/run", "minus empty");
  std::vector<std::vector<std::string> > orders{{"ours", "older"}, {"older", "ours"}};
  if (older.empty()) orders = {{"ours"}};
  for (const auto& order : orders) {
    const std::string order_name = fmt::format("empty,{}", fmt::join(order, ","));
    int empty_fd = -1;
    auto empty = attach_empty(cg, empty_fd);
    std::unique_ptr<UsageCapture> capture;
    std::unique_ptr<CaptureBackend> backend;
    std::unique_ptr<Attached> attached;
    uint32_t first = 0, last = 0;
    for (const auto& setting : order) {
      if (setting == "ours") {
        first = highest_prog_id();
        capture = std::make_unique<UsageCapture>(real_clock());
        backend = make_ebpf_capture_backend();
        capture->start({backend.get()});
        last = highest_prog_id();  // ours, not what others load later
      } else {
        attached = attach_object(older, cg);
      }
    }
    auto older_stats = [&](const char* name) {
      ProgStats s;
      if (!attached) return s;
      bpf_program* p = bpf_object__find_program_by_name(attached->obj, name);
      return p ? stats_of_fd(bpf_program__fd(p)) : s;
    };
    set_stats("1");
    std::map<std::string, ProgStats> before, after;
    auto take = [&](std::map<std::string, ProgStats>& into) {
      into["empty"] = empty ? stats_of_fd(empty_fd) : ProgStats{};
      for (const char* p : {"count_egress", "count_ingress"}) {
        into[fmt::format("ours {}", p)] = stats_of(first, {p}, last);
        into[fmt::format("older {}", p)] = older_stats(p);
      }
    };
    take(before);
    b.iperf(true, rate, seconds, "", "s");
    take(after);
    set_stats("0");
    auto per_run = [&](const std::string& k) {
      const uint64_t n = after[k].runs - before[k].runs, ns = after[k].run_ns - before[k].run_ns;
      return std::pair{n, n ? static_cast<double>(ns) / static_cast<double>(n) : 0.0};
    };
    const double empty_ns = per_run("empty").second;
    for (const auto& [k, v] : after) {
      if (k == "empty" || (k.starts_with("older") && !attached)) continue;
      auto [n, per] = per_run(k);
      const size_t space = k.find(' ');
      std::printf("%-16s %-10s %-14s %12llu %10.1f %14.1f\n", order_name.c_str(), k.substr(0, space).c_str(),
                  k.substr(space + 1).c_str(), (unsigned long long)n, per, per - empty_ns);
    }
    std::printf("%-16s %-10s %-14s %12llu %10.1f\n", order_name.c_str(), "empty", "both ways",
                (unsigned long long)per_run("empty").first, empty_ns);
    if (capture) {
      auto db = open_usage_db(b.env_.dir() / "stats.db");
      if (db) capture->shutdown(*db);
    }
  }

  // The programs' own time with warm caches: the kernel runs each many times
  // on one 1400-byte UDP/IPv4 packet (a test run, no statistics), given as
  // on the pair's interface (on loopback ours would stop at once).
  {
    VethNamespaces::Inside inside(b.ns_, VethNamespaces::kA);
    __sk_buff ctx{};
    ctx.ifindex = ctx.ingress_ifindex = ::if_nametoindex("va");
    std::printf("\nkernel test runs on one 1400-byte UDP/IPv4 packet, 2M runs, best of 5 (ns/run)\n");
    unsigned char pkt[14 + 20 + 8 + 1400] = {};
    pkt[12] = 0x08;  // IPv4
    unsigned char* ip = pkt + 14;
    ip[0] = 0x45;
    ip[2] = (20 + 8 + 1400) >> 8;
    ip[3] = (20 + 8 + 1400) & 0xff;
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = ip[16] = 10;  // 10.203.0.2 -> 10.203.0.1
    ip[13] = ip[17] = 203;
    ip[15] = 2;
    ip[19] = 1;
    ip[24] = (8 + 1400) >> 8;
    ip[25] = (8 + 1400) & 0xff;
    auto best_of = [&](int fd) {
      double best = 0;
      for (int k = 0; k < 5; k++) {
        LIBBPF_OPTS(bpf_test_run_opts, o, .data_in = pkt, .data_size_in = sizeof pkt, .ctx_in = &ctx,
                    .ctx_size_in = sizeof ctx, .repeat = 2'000'000);
        if (bpf_prog_test_run_opts(fd, &o) != 0) return 0.0;
        if (k == 0 || o.duration < best) best = o.duration;
      }
      return best;
    };
    int empty_fd = -1;
    {
      auto empty = attach_empty(cg, empty_fd);
      if (empty) std::printf("%-10s %-14s %8.0f\n", "empty", "", best_of(empty_fd));
    }
    const uint32_t first = highest_prog_id();
    auto backend = make_ebpf_capture_backend();
    auto started = backend->start([](const TrafficEvent&) {}, {});
    const uint32_t last = highest_prog_id();
    for (const char* name : {"count_egress", "count_ingress"}) {
      uint32_t id = first, next = 0;
      while (bpf_prog_get_next_id(id, &next) == 0 && next <= last) {
        id = next;
        int fd = bpf_prog_get_fd_by_id(id);
        bpf_prog_info info{};
        uint32_t len = sizeof info;
        if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string(info.name) == name)
          std::printf("%-10s %-14s %8.0f\n", "ours", name, best_of(fd));
        if (fd >= 0) ::close(fd);
      }
    }
    if (started) (*started)->stop();
    if (!older.empty()) {
      if (auto attached = attach_object(older, cg))
        for (const char* name : {"count_egress", "count_ingress"})
          if (bpf_program* p = bpf_object__find_program_by_name(attached->obj, name))
            std::printf("%-10s %-14s %8.0f\n", "older", name, best_of(bpf_program__fd(p)));
    }
  }

  // The same cost measured in one thread that sends datagrams (or a TCP
  // stream) to itself across the pair and reads them back: the kernel does
  // the receive in that thread, so its CPU time holds the whole path.
  // The settings take turns many times and each is the median of its turns.
  {
    std::map<std::string, std::vector<double> > ns_per_byte;
    for (int round = 0; round < 8 * runs; round++) {
      for (const auto& setting : settings) {
        std::unique_ptr<CaptureBackend> backend;
        std::unique_ptr<TrafficCapture> started;
        std::unique_ptr<Attached> attached;
        if (setting == "ours") {
          backend = make_ebpf_capture_backend();
          auto s = backend->start([](const TrafficEvent&) {}, {});
          if (!s) continue;
          started = std::move(*s);
        } else if (setting == "older") {
          attached = attach_object(older, cg);
        }
        for (bool udp : {true, false}) {
          self_loop_ns_per_byte(b.ns_, udp);  // caches warm again after the start
          ns_per_byte[fmt::format("{} {}", udp ? "UDP" : "TCP", setting)].push_back(self_loop_ns_per_byte(b.ns_, udp));
        }
        if (started) started->stop();
      }
    }
    std::printf(
        "\none thread sending to itself across the pair (%d turns each; UDP 1400-byte datagrams, TCP 64 KiB writes)\n",
        8 * runs);
    std::printf("%-14s %16s %22s %22s\n", "traffic", "ns per KiB", "CPU %core per Gbit/s", "capture %core/Gbit/s");
    for (const char* proto : {"UDP", "TCP"}) {
      const double base = median(ns_per_byte[fmt::format("{} none", proto)]);
      for (const auto& setting : settings) {
        const std::string key = fmt::format("{} {}", proto, setting);
        const double v = median(ns_per_byte[key]);
        // ns per byte * 1.25e8 bytes per Gbit / 1e9 ns per s * 100 %
        std::printf("%-14s %16.1f %22.3f %22.3f\n", key.c_str(), v * 1024, v * 12.5,
                    setting == "none" ? 0.0 : (v - base) * 12.5);
      }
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
    std::map<std::string, std::pair<int64_t, int64_t> > rows;
    auto st = db->prepare("SELECT process_name, sum(bytes_sent), sum(bytes_received) FROM usage_events GROUP BY 1");
    while (*st->step()) rows[st->col_text(0)] = {st->col_int64(1), st->col_int64(2)};
    double read = 0, lost = 0, sent = 0;
    try {
      read = r.server.at("end").at("sum_received").at("bytes").get<double>();
      lost = r.server.at("end").at("sum_received").at("lost_percent").get<double>();
      sent = r.client.at("end").at("sum").at("bytes").get<double>();
    } catch (const std::exception&) { std::fprintf(stderr, "iperf3 server gave no result\n"); }
    const auto charged = rows[b.name("smallsrv")];
    std::printf(
        "\nUDP receiver with a 32 KiB receive buffer, sender at 4G: sent %.0f bytes, %.1f %% lost; the receiver read "
        "%.0f bytes and was charged %lld received (%.4f of what it read; what was still queued when it stopped "
        "reading, at most a receive buffer's worth, reached its socket and counts, and so does its control "
        "connection)\n",
        sent, lost, read, (long long)charged.second, read > 0 ? static_cast<double>(charged.second) / read : 0.0);
  }
  set_stats(old_stats);
  std::printf("bpf_stats_enabled set back to %s\n",
              read_file("/proc/sys/kernel/bpf_stats_enabled").value_or("?").substr(0, 1).c_str());
  ::close(cg);
  return 0;
}
#endif
