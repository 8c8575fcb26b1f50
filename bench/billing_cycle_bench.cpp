// The billing cycle's usage sum over a generated usage.db: 30 processes
// flushing every 15 s, i.e. about 170 000 rows a day. Arguments: days of
// rows kept (14: the plain retention; 31: a whole cycle kept).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <date/tz.h>

#include "common/billing_cycle.h"
#include "common/loop_usage_sums.h"
#include "service/usage_db.h"

namespace brolt {
namespace {

constexpr int64_t kRowsPerDay = 30 * (86400 / 15);

struct GeneratedDb {
  fs::path dir;
  Db db;
  int64_t now = 0;

  explicit GeneratedDb(int days) {
    char tmpl[] = "/tmp/brolt-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    db = std::move(*open_usage_db(dir / "usage.db"));
    now = date::sys_days{date::year{2025} / 3 / 31}.time_since_epoch().count() * 86400 + 43200;
    auto tx = Transaction::begin(db, true);
    auto st = db.prepare(
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
    int64_t start = now - days * 86400;
    for (int64_t i = 0; i < days * kRowsPerDay; i++) {
      st->reset();
      st->bind_all(std::string("proc") + std::to_string(i % 30), int64_t{1000 + i % 977}, int64_t{50000 + i % 7919},
                   start + i * 86400 / kRowsPerDay);
      (void)st->run();
    }
    (void)tx->commit();
  }
  ~GeneratedDb() {
    db = Db();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_CycleUsage(benchmark::State& state) {
  GeneratedDb g(static_cast<int>(state.range(0)));
  FakeClock clock(g.now);
  const auto* utc = date::locate_zone("UTC");
  for (auto _ : state) {
    auto u = cycle_usage_bytes(g.db, 150323855360ULL, 1, clock, utc);
    benchmark::DoNotOptimize(u);
  }
  state.counters["rows"] = static_cast<double>(state.range(0) * kRowsPerDay);
}
BENCHMARK(BM_CycleUsage)->Arg(14)->Arg(31)->Unit(benchmark::kMillisecond);

// The same sum when an index covers the three columns it reads.
void BM_CycleUsageCoveringIndex(benchmark::State& state) {
  GeneratedDb g(static_cast<int>(state.range(0)));
  (void)g.db.exec(
      "CREATE INDEX IF NOT EXISTS bench_usage_cover ON usage_events(recorded_at, bytes_sent, bytes_received)");
  FakeClock clock(g.now);
  const auto* utc = date::locate_zone("UTC");
  for (auto _ : state) {
    auto u = cycle_usage_bytes(g.db, 150323855360ULL, 1, clock, utc);
    benchmark::DoNotOptimize(u);
  }
  state.counters["rows"] = static_cast<double>(state.range(0) * kRowsPerDay);
}
BENCHMARK(BM_CycleUsageCoveringIndex)->Arg(31)->Unit(benchmark::kMillisecond);

// The same sum as the service's loop takes it once its roll-up is built,
// brought up to date before each call (here with nothing new, the steady
// state between flushes).
void BM_CycleUsageRollup(benchmark::State& state) {
  GeneratedDb g(static_cast<int>(state.range(0)));
  FakeClock clock(g.now);
  const auto* utc = date::locate_zone("UTC");
  LoopUsageSums sums;
  while (*sums.build_step(g.db, 50'000)) {}
  for (auto _ : state) {
    auto u = cycle_usage_bytes(g.db, 150323855360ULL, 1, clock, utc, &sums);
    benchmark::DoNotOptimize(u);
  }
  state.counters["rows"] = static_cast<double>(state.range(0) * kRowsPerDay);
}
BENCHMARK(BM_CycleUsageRollup)->Arg(14)->Arg(31)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brolt

BENCHMARK_MAIN();
