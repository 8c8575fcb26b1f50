// The desktop's usage queries on a busy machine's usage.db: 200 programs
// flushed every 15 s for 14 days (about 16 million rows), while a writer keeps
// inserting like the service does. Reports time per call; the plain
// statements are measured beside the roll-up for comparison.
//
//   BROLT_BENCH_DB    database file (default /tmp/brolt-bench/usage.db; made
//                     once and reused while its row count matches)
//   BROLT_BENCH_ROWS  rows to generate (default 16128000)
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/service_log.h"
#include "desktop/core/usage/beta_signals.h"
#include "desktop/core/usage/usage_clock.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_rollup.h"
#include "service/usage_db.h"

namespace brolt {
namespace {

constexpr int kProcesses = 200;
constexpr int64_t kFlushSeconds = 15;

fs::path bench_db() {
  if (const char* p = std::getenv("BROLT_BENCH_DB")) return p;
  return "/tmp/brolt-bench/usage.db";
}

int64_t bench_rows() {
  if (const char* p = std::getenv("BROLT_BENCH_ROWS")) return std::atoll(p);
  return 16'128'000;
}

std::string process_name(int i) { return fmt::format("program_{:03}.exe", i); }

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Flush times run back from now, so the rows always cover the last 14 days
// when they are made; a reused file keeps its times.
void generate(const fs::path& path, int64_t rows) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
  auto db = open_usage_db(path);
  if (!db) throw std::runtime_error(db.error());
  // Indexes are built once after the load, which is much faster than
  // keeping them up to date row by row; the result is the same file.
  (void)db->exec(
      "DROP INDEX idx_usage_events_recorded_at; DROP INDEX idx_usage_events_process;"
      "DROP INDEX idx_usage_events_rec_proc; PRAGMA synchronous=OFF;");
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> size(8.0, 2.0);
  int64_t flushes = rows / kProcesses;
  int64_t start = now_unix() - flushes * kFlushSeconds;
  auto st = db->prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
  std::vector<std::string> names;
  for (int p = 0; p < kProcesses; p++) names.push_back(process_name(p));
  (void)db->exec("BEGIN");
  for (int64_t f = 0; f < flushes; f++) {
    for (int p = 0; p < kProcesses; p++) {
      st->bind_all(names[p], static_cast<int64_t>(size(rng)), static_cast<int64_t>(size(rng) * 4),
                   start + f * kFlushSeconds);
      (void)st->run();
      st->reset();
    }
    if (f % 5000 == 4999) {
      (void)db->exec("COMMIT; BEGIN");
      std::cerr << fmt::format("\rgenerating: {} of {} rows", (f + 1) * kProcesses, rows) << std::flush;
    }
  }
  (void)db->exec("COMMIT");
  std::cerr << "\nbuilding indexes\n";
  (void)db->exec(
      "CREATE INDEX idx_usage_events_recorded_at ON usage_events(recorded_at);"
      "CREATE INDEX idx_usage_events_process ON usage_events(process_name);"
      "CREATE INDEX idx_usage_events_rec_proc ON usage_events(recorded_at, process_name);");
  // Latency every 5 minutes and a speed test every 2 hours, as the monitors do.
  (void)db->exec("BEGIN");
  for (int64_t t = start; t < now_unix(); t += 300)
    (void)db->exec(fmt::format("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES ({}, {}, {})",
                               20 + t % 30, t % 7, t));
  (void)db->exec("ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app'");
  for (int64_t t = start; t < now_unix(); t += 7200)
    (void)db->exec(
        fmt::format("INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, "
                    "recorded_at) VALUES ({}, {}, 20, 3, 'NORMAL', {})",
                    50.0 + t % 50, 10.0 + t % 10, t));
  (void)db->exec(fmt::format("CREATE TABLE bench_meta (rows INTEGER); INSERT INTO bench_meta VALUES ({}); COMMIT;",
                             flushes * kProcesses));
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void ensure_db() {
  fs::path path = bench_db();
  int64_t want = bench_rows() / kProcesses * kProcesses;
  if (fs::exists(path)) {
    if (auto db = Db::open(path, SQLITE_OPEN_READONLY)) {
      auto have = db->query_int64("SELECT rows FROM bench_meta");
      if (have && *have == want) return;
    }
  }
  generate(path, want);
}

// The service's flush: one transaction of 200 rows, here once a second
// (fifteen times the service's pace) so the readers always meet fresh rows.
class Writer {
 public:
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Writer() { stop(); }
  int64_t flushes = 0;
  int64_t failures = 0;
  double worst_ms = 0;
  long long largest_wal = 0;

 private:
  void run() {
    auto db = open_usage_db(bench_db());
    if (!db) return;
    std::vector<std::string> names;
    for (int p = 0; p < kProcesses; p++) names.push_back(process_name(p));
    while (!stop_) {
      auto t0 = std::chrono::steady_clock::now();
      bool ok = db->exec("BEGIN IMMEDIATE").has_value();
      auto st = db->prepare(
          "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
      for (int p = 0; ok && p < kProcesses; p++) {
        st->bind_all(names[p], int64_t{1000}, int64_t{4000}, now_unix());
        ok = st->run().has_value();
        st->reset();
      }
      st = Result<Stmt>(Stmt());
      ok = ok && db->exec("COMMIT").has_value();
      if (!ok) {
        (void)db->exec("ROLLBACK");
        failures++;
      }
      flushes++;
      worst_ms =
          std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      struct stat wal {};
      if (::stat((bench_db().string() + "-wal").c_str(), &wal) == 0)
        largest_wal = std::max(largest_wal, static_cast<long long>(wal.st_size));
      for (int i = 0; i < 10 && !stop_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Writer g_writer;

// Today's local start and a billing cycle that renewed ten days ago, as the
// command computes them.
UsageClockPoints clock_points() {
  int64_t now = now_unix();
  time_t ten_days_ago = static_cast<time_t>(now - 10 * 86400);
  std::tm tm{};
  localtime_r(&ten_days_ago, &tm);
  return usage_clock_points(now, static_cast<uint32_t>(tm.tm_mday), local_zone());
}

void BM_UsageTotals(benchmark::State& state, const char* timeframe) {
  auto system = make_system_network_usage();
  for (auto _ : state) {
    UsageTotals t = usage_totals_from_db(*system, clock_points(), 0, std::string(timeframe));
    benchmark::DoNotOptimize(t);
  }
}

void BM_UsageTotalsPlainStatements(benchmark::State& state) {
  auto system = make_system_network_usage();
  for (auto _ : state) {
    auto db = open_usage_db_readonly();
    SqlUsageSums sums(*db);
    UsageTotals t = collect_usage_totals(&sums, *system, clock_points(), 0, std::nullopt);
    benchmark::DoNotOptimize(t);
  }
}

void BM_LatencyHistory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_latency_history(std::nullopt));
}

void BM_SpeedHistory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_speed_test_history(std::nullopt));
}

void BM_DailyRollup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(daily_usage_from_db(now_unix(), std::nullopt));
}

void BM_DailyRollupPlainStatement(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(read_daily_usage_rollup(now_unix(), std::nullopt));
}

void BM_BetaSignals(benchmark::State& state) {
  BetaSignalSources sources{nullptr, nullptr, "/nonexistent"};
  for (auto _ : state) benchmark::DoNotOptimize(collect_beta_signals(sources));
}

}  // namespace
}  // namespace brolt

int main(int argc, char** argv) {
  using namespace brolt;
  set_service_log_echo(false);
  ensure_db();
  ::setenv("BROLT_DB_PATH", bench_db().c_str(), 1);
  ::setenv("BROLT_DATA_DIR", bench_db().parent_path().c_str(), 1);

  // The roll-up is filled once, as at the desktop's first refresh.
  auto t0 = std::chrono::steady_clock::now();
  {
    auto system = make_system_network_usage();
    (void)usage_totals_from_db(*system, clock_points(), 0, std::nullopt);
  }
  double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::cerr << fmt::format("first totals call (fills the roll-up): {:.2f} s\n", fill_s);

  g_writer.start();
  const int reps = 5;
  benchmark::RegisterBenchmark("get_network_usage_totals/cycle", BM_UsageTotals, "")
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("get_network_usage_totals/daily", BM_UsageTotals, "daily")
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("get_network_usage_totals/weekly", BM_UsageTotals, "weekly")
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("get_network_usage_totals/all", BM_UsageTotals, "all")
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("get_latency_history", BM_LatencyHistory)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("get_speed_test_history", BM_SpeedHistory)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("get_daily_device_usage_rollup", BM_DailyRollup)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("check_desktop_beta_signals", BM_BetaSignals)
      ->Unit(benchmark::kMillisecond)
      ->Repetitions(reps)
      ->ReportAggregatesOnly(true);
  // The statements as the pages' contract describes them, for comparison
  // (minutes on the full database; BROLT_BENCH_REFERENCE=0 skips them).
  const char* reference = std::getenv("BROLT_BENCH_REFERENCE");
  if (!reference || std::string(reference) != "0") {
    benchmark::RegisterBenchmark("reference/totals_plain_statements", BM_UsageTotalsPlainStatements)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("reference/daily_rollup_plain_statement", BM_DailyRollupPlainStatement)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_writer.stop();

  std::cerr << fmt::format("writer: {} flushes of {} rows, {} failed, slowest {:.1f} ms; largest -wal {} bytes\n",
                           g_writer.flushes, kProcesses, g_writer.failures, g_writer.worst_ms, g_writer.largest_wal);
  return 0;
}
