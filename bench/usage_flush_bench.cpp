// Costs on the capture's hot paths and the loop's flush: the per-event
// callback (name lookup, idle window, delta map), record_idle_bytes with a
// second thread contending, one flush of about 1000 processes, and one poll
// of the socket diagnostics fallback with about 5000 sockets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/service_log.h"
#include "platform/linux/socket_table.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

using namespace brolt;

namespace {

// Every event of 500 processes, as the capture delivers them (identity known).
void BM_TrafficEvent(benchmark::State& state) {
  UsageCapture capture(real_clock());
  auto ctx = capture.context();
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i) names.push_back("proc" + std::to_string(i));
  uint32_t i = 0;
  for (auto _ : state) {
    uint32_t p = i++ % 500;
    on_traffic_event(ctx, TrafficEvent{1000 + p, TrafficDirection::Receive, 1400, 42, names[p]});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrafficEvent);

// An event without identity: the cache asks /proc for the start time.
void BM_NameLookupFromProc(benchmark::State& state) {
  PidNameCache cache;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  for (auto _ : state) benchmark::DoNotOptimize(process_name_for_pid(cache, self));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NameLookupFromProc);

void BM_RecordIdleBytesContended(benchmark::State& state) {
  SharedIdleMonitor idle(new_idle_monitor(real_clock(), "brolt-service"));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) idle.status();
  });
  for (auto _ : state) idle.with_lock([](IdleMonitor& m) { record_idle_bytes(m, 1400, "firefox"); });
  stop = true;
  other.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordIdleBytesContended);

void BM_Flush1000(benchmark::State& state) {
  set_service_log_echo(false);
  test::DataDirFixture env;
  auto db = open_usage_db(usage_db_fixed_path());
  UsageDeltas source;
  for (int i = 0; i < 1000; ++i) source["proc" + std::to_string(i)] = {uint64_t(i) * 1000 + 1, uint64_t(i) * 3000};
  int64_t now = 1'760'000'000;
  for (auto _ : state) {
    UsageDeltas d = source;
    benchmark::DoNotOptimize(flush_usage_deltas(*db, d, now++));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Flush1000)->Unit(benchmark::kMillisecond);

// One poll of the fallback with about 5000 TCP sockets open: the counters
// dump, and the /proc scan that finds the sockets' processes.
class ManySockets {
 public:
  explicit ManySockets(int pairs) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, static_cast<rlim_t>(pairs) * 2 + 256);
    rl.rlim_max = std::max(rl.rlim_max, rl.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener_, 4096);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < pairs; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) break;
      fds_.push_back(c);
      int s = ::accept(listener_, nullptr, nullptr);
      if (s >= 0) fds_.push_back(s);
    }
  }
  ~ManySockets() {
    for (int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  size_t count() const { return fds_.size(); }

 private:
  int listener_;
  std::vector<int> fds_;
};

void BM_PollerDump5000(benchmark::State& state) {
  ManySockets sockets(2500);
  for (auto _ : state) benchmark::DoNotOptimize(dump_tcp_bytes());
  state.counters["sockets"] = static_cast<double>(sockets.count());
}
BENCHMARK(BM_PollerDump5000)->Unit(benchmark::kMillisecond);

void BM_PollerOwnerScan5000(benchmark::State& state) {
  ManySockets sockets(2500);
  for (auto _ : state) benchmark::DoNotOptimize(socket_inode_owners());
  state.counters["sockets"] = static_cast<double>(sockets.count());
}
BENCHMARK(BM_PollerOwnerScan5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
