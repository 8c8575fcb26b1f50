// Costs on the capture's hot paths and the loop's flush: the per-event
// callback (name lookup, idle window, delta map), record_idle_bytes with a
// second thread contending, and one flush of about 1000 processes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/service_log.h"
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

}  // namespace

BENCHMARK_MAIN();
