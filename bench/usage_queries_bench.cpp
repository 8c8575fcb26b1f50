// Every statement the service runs on a timer and every usage command the
// pages refresh, on a busy machine's usage.db (200 programs flushed every 15 s:
// 2.4 M rows for about two days, 16.1 M for fourteen), each beside the
// plain statements that sum the rows themselves, while a writer keeps inserting like the
// service does. First, every first call after a start (the service's cycle
// sum, the desktop's totals without a cache) beside the plain statements it
// replaces and beside what it cost before; last, the live loop's flush
// under traffic (median, p99, max) with its checkpoints as they were and as
// they are, and the retention batches. Also the desktop's first usage call after a
// restart with its roll-up cache. Times are medians over several calls. The
// benchmark is not part of the tests.
//
//   bench_usage_queries [rows ...]     default: 2419200 16128000
//   BROLT_BENCH_DIR    where the databases are made once and kept
//                      (default /tmp/brolt-bench-scale)
//   BROLT_BENCH_REFERENCE=0  skips the plain statements of the refresh rows
//                      (minutes at 16.1 M); =service keeps only those of the
//                      service's timers. The first calls' always run.
//   BROLT_BENCH_FIRST_ONLY=1  stops after the first calls
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/loop_usage_sums.h"
#include "common/service_log.h"
#include "common/usage_rollup.h"
#include "desktop/core/usage/beta_signals.h"
#include "desktop/core/usage/outage_notices.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_clock.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_rollup.h"
#include "service/outage_detector.h"
#include "service/service_steps.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "service/usage_db_check.h"
#include "service/usage_db_recheck.h"
#include "service/usage_deltas.h"

namespace brolt {
namespace {

constexpr int kProcesses = 200;
constexpr int64_t kFlushSeconds = 15;

fs::path bench_dir() {
  if (const char* p = std::getenv("BROLT_BENCH_DIR")) return p;
  return "/tmp/brolt-bench-scale";
}

enum class Reference { None, Service, All };

Reference which_reference() {
  const char* r = std::getenv("BROLT_BENCH_REFERENCE");
  if (!r) return Reference::All;
  std::string v(r);
  return v == "0" ? Reference::None : v == "service" ? Reference::Service : Reference::All;
}

std::string process_name(int i) { return fmt::format("program_{:03}.exe", i); }

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Flush times run back from when the file is made; a reused file keeps them
// (the writer's fresh rows keep the last minutes busy). The load is one
// transaction through one prepared statement with no journal and no
// indexes; the indexes are built once at the end, and the file is switched
// to WAL as the service keeps it: the same file, made in a fraction of the time.
void generate(const fs::path& path, int64_t rows) {
  const auto t0 = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
  {
    auto made = open_usage_db(path);
    if (!made) throw std::runtime_error(made.error());
  }
  auto db = Db::open(path, SQLITE_OPEN_READWRITE);
  if (!db) throw std::runtime_error(db.error());
  (void)db->exec(
      "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
      "DROP INDEX idx_usage_events_recorded_at; DROP INDEX idx_usage_events_process;"
      "DROP INDEX idx_usage_events_rec_proc;");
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
    if (f % 5000 == 4999)
      std::cerr << fmt::format("\rgenerating: {} of {} rows", (f + 1) * kProcesses, rows) << std::flush;
  }
  std::cerr << "\nbuilding indexes\n";
  (void)db->exec(
      "CREATE INDEX idx_usage_events_recorded_at ON usage_events(recorded_at);"
      "CREATE INDEX idx_usage_events_process ON usage_events(process_name);"
      "CREATE INDEX idx_usage_events_rec_proc ON usage_events(recorded_at, process_name);");
  // Latency every 5 minutes and a speed test every 2 hours, as the monitors do.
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
  st = Stmt();
  (void)db->exec("PRAGMA journal_mode=WAL;");
  std::printf("generated %lld rows in %.1f s\n", (long long)(flushes * kProcesses),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

fs::path ensure_db(int64_t rows) {
  int64_t want = rows / kProcesses * kProcesses;
  fs::path path = bench_dir() / fmt::format("rows-{}", want) / "usage.db";
  if (fs::exists(path)) {
    if (auto db = Db::open(path, SQLITE_OPEN_READONLY)) {
      auto have = db->query_int64("SELECT rows FROM bench_meta");
      if (have && *have == want) return path;
    }
  }
  generate(path, want);
  return path;
}

// The service's flush: one transaction of 200 rows, here once a second
// (fifteen times the service's pace) so every reader meets fresh rows.
class Writer {
 public:
  explicit Writer(fs::path path) : path_(std::move(path)) {}
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Writer() { stop(); }
  int64_t flushes = 0, failures = 0;
  double worst_ms = 0;

 private:
  void run() {
    auto db = open_usage_db(path_);
    if (!db) return;
    while (!stop_) {
      auto t0 = std::chrono::steady_clock::now();
      UsageDeltas deltas;
      for (int p = 0; p < kProcesses; p++) deltas[process_name(p)] = ByteCounts{1000, 4000};
      if (!flush_usage_deltas(*db, deltas, now_unix())) failures++;
      flushes++;
      worst_ms =
          std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      for (int i = 0; i < 10 && !stop_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  fs::path path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Timing {
  double median_ms = 0, max_ms = 0;
};

Timing time_calls(const std::function<void()>& fn, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

void row(const std::string& what, Timing ours, std::optional<Timing> part) {
  const double ratio = part ? part->median_ms / std::max(ours.median_ms, 0.001) : 0;
  if (part)
    std::printf(ratio < 10 ? "  %-46s %10.2f %10.2f %14.1f %10.2fx\n" : "  %-46s %10.2f %10.2f %14.1f %10.0fx\n",
                what.c_str(), ours.median_ms, ours.max_ms, part->median_ms, ratio);
  else
    std::printf("  %-46s %10.2f %10.2f %14s %11s\n", what.c_str(), ours.median_ms, ours.max_ms, "-", "");
  std::fflush(stdout);
}

// The usage totals' database sums as plain statements over the rows.
class PlainUsageSums final : public UsageSums {
 public:
  explicit PlainUsageSums(Db& db) : db_(db) {}
  Result<ProfileUsage> since(int64_t start) override {
    auto st = db_.prepare(
        "SELECT COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
        "WHERE recorded_at >= ?1;");
    st->bind(1, start);
    (void)st->step();
    return ProfileUsage{static_cast<uint64_t>(st->col_int64(0)), static_cast<uint64_t>(st->col_int64(1))};
  }
  Result<uint64_t> lifetime() override {
    return static_cast<uint64_t>(
        *db_.query_int64("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events;"));
  }
  Result<std::vector<ProcessUsage>> pruned() override { return pruned_usage_of(db_); }
  Result<std::map<std::string, PrunedBytes>> pruned_since(int64_t start) override {
    return pruned_usage_since(db_, start);
  }
  Result<std::vector<ProcessUsage>> top_since(int64_t start, size_t limit) override {
    auto st = db_.prepare(
        "SELECT process_name, COALESCE(SUM(bytes_sent), 0) AS sent, COALESCE(SUM(bytes_received), 0) AS recv, "
        "COALESCE(SUM(bytes_sent + bytes_received), 0) AS total FROM usage_events WHERE recorded_at >= ?1 "
        "GROUP BY process_name ORDER BY total DESC LIMIT ?2;");
    st->bind(1, start).bind(2, static_cast<int64_t>(limit));
    std::vector<ProcessUsage> out;
    while (*st->step()) out.push_back(ProcessUsage{st->col_text(0), 0, 0, static_cast<uint64_t>(st->col_int64(3)), 0});
    return out;
  }

 private:
  Db& db_;
};

// Today's local start and a billing cycle that renewed ten days ago.
UsageClockPoints clock_points() {
  int64_t now = now_unix();
  time_t ten_days_ago = static_cast<time_t>(now - 10 * 86400);
  std::tm tm{};
  localtime_r(&ten_days_ago, &tm);
  return usage_clock_points(now, static_cast<uint32_t>(tm.tm_mday), local_zone());
}

Timing once(const std::function<void()>& fn) { return time_calls(fn, 1); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Pages a connection read from the file (or its log): its cache's misses.
int64_t pages_read(Db& db) {
  int now = 0, peak = 0;
  sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_MISS, &now, &peak, 0);
  return now;
}

// This thread's CPU time: steadier than the wall clock on a busy machine.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct StartCost {
  double ms = 0, cpu_ms = 0;  // the open and the first cycle sum
  int64_t pages = 0;
  double rest_ms = 0, rest_cpu_ms = 0;  // then the check of what the sum did not read
  int64_t rest_pages = 0;
};

// A start of the service's loop as far as its first decision reads usage.db:
// the loop's open (open_loop_usage_db) and the decision's cycle figure on
// sums of its own, then what the start checks after it. Every start begins on
// a new connection with nothing kept. `whole_at_open`: as it was, the whole
// file checked at the open.
StartCost service_start(const fs::path& path, int64_t cycle_start, bool whole_at_open) {
  StartCost c;
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_ms();
  auto db = open_loop_usage_db(path, real_clock());
  if (!db) throw std::runtime_error(db.error());
  if (whole_at_open) (void)db->find_damage();
  LoopUsageSums sums;
  (void)cycle_used_bytes(*db, CycleCount{cycle_start, 0}, &sums);
  c.ms = ms_since(t0);
  c.cpu_ms = thread_cpu_ms() - cpu0;
  c.pages = pages_read(*db);
  if (!whole_at_open) {
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = thread_cpu_ms();
    (void)find_damage_beside_sum(*db, sums.summed_from());
    c.rest_ms = ms_since(t1);
    c.rest_cpu_ms = thread_cpu_ms() - cpu1;
    c.rest_pages = pages_read(*db) - c.pages;
  }
  return c;
}

// The plain statement over the cycle's rows on a connection of its own.
StartCost plain_cycle_sum(const fs::path& path, int64_t cycle_start) {
  StartCost c;
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = thread_cpu_ms();
  auto db = Db::open(path, SQLITE_OPEN_READONLY);
  if (!db) throw std::runtime_error(db.error());
  (void)usage_since(*db, cycle_start);
  c.ms = ms_since(t0);
  c.cpu_ms = thread_cpu_ms() - cpu0;
  c.pages = pages_read(*db);
  return c;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class T>
T largest(const std::vector<T>& v) {
  return *std::max_element(v.begin(), v.end());
}

// Every first call after a start beside the plain statements it replaces,
// and what the same call cost before (the whole roll-up built inside it).
void first_calls(const fs::path& path, Db& db, NetworkUsageSource& system) {
  const UsageClockPoints at = clock_points();
  std::printf(" service, first billing-cycle sums after a start\n");
  {
    // Turn about, so no side has the file's pages warmed by the one before.
    constexpr int kStarts = 7;
    std::vector<StartCost> statement, now, before;
    for (int round = 0; round < kStarts; round++) {
      statement.push_back(plain_cycle_sum(path, at.cycle_start));
      now.push_back(service_start(path, at.cycle_start, false));
      before.push_back(service_start(path, at.cycle_start, true));
    }
    const auto ms = [](const std::vector<StartCost>& v, double StartCost::*field) {
      std::vector<double> out;
      for (const StartCost& c : v) out.push_back(c.*field);
      return Timing{median(out), largest(out)};
    };
    const auto pages = [](const std::vector<StartCost>& v, int64_t StartCost::*field) {
      std::vector<int64_t> out;
      for (const StartCost& c : v) out.push_back(c.*field);
      return static_cast<long long>(median(out));
    };
    const Timing plain = ms(statement, &StartCost::ms);
    const Timing plain_cpu = ms(statement, &StartCost::cpu_ms);
    row(fmt::format("open and first sum (plain statement), {} starts", kStarts), ms(now, &StartCost::ms), plain);
    row("  its CPU time", ms(now, &StartCost::cpu_ms), plain_cpu);
    std::printf("    (pages read: %lld, by the plain statement %lld)\n", pages(now, &StartCost::pages),
                pages(statement, &StartCost::pages));
    row("  then the rest of the file checked", ms(now, &StartCost::rest_ms), std::nullopt);
    row("  its CPU time", ms(now, &StartCost::rest_cpu_ms), std::nullopt);
    std::printf("    (pages read: %lld)\n", pages(now, &StartCost::rest_pages));
    row("before: the whole file checked at the open", ms(before, &StartCost::ms), plain);
    row("  its CPU time", ms(before, &StartCost::cpu_ms), plain_cpu);
    std::printf("    (pages read: %lld)\n", pages(before, &StartCost::pages));

    LoopUsageSums sums;
    row("first sum on an open connection", once([&] { (void)sums.since(db, at.cycle_start); }), plain);
    UsageDeltas d;
    for (int p = 0; p < kProcesses; p++) d[process_name(p)] = ByteCounts{10, 20};
    (void)flush_usage_deltas(db, d, now_unix());
    row("a later sum before the roll-up is whole", once([&] { (void)sums.since(db, at.cycle_start); }), plain);

    // The build, as the loop runs it between passes.
    double slowest = 0;
    int steps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (bool more = true; more; steps++) {
      const auto s0 = std::chrono::steady_clock::now();
      more = sums.build_step(db, kUsageSumsBuildRows).value_or(false);
      slowest = std::max(slowest, ms_since(s0));
    }
    const double build_ms = ms_since(t0);
    row(fmt::format("roll-up build: slowest of {} steps of {} rows", steps, kUsageSumsBuildRows),
        Timing{slowest, slowest}, plain);
    std::printf("    (%.0f ms of steps in all, between passes)\n", build_ms);
    {
      // Part of the last step: the rows folded against an index's count; and
      // the walk of the table's ids it adds only when the two differ.
      ReadSnapshot snapshot(db);
      const int64_t rows = sums.rollup().row_count();
      row("  its whole check (an index counted)",
          time_calls([&] { (void)UsageRollup::check_every_row(db, sums.rollup().mark(), rows); }, 5), plain);
      row("  with the ids walked (counts that differ)",
          time_calls([&] { (void)UsageRollup::check_every_row(db, sums.rollup().mark(), rows - 1); }, 3), plain);
    }
    {
      // The hourly round after the sums are built anew: its slowest step.
      double round_slowest = 0;
      const auto r0 = std::chrono::steady_clock::now();
      UsageDbRecheck round;
      round.begin(db, MonoClock::now());
      for (bool more = true; more;) {
        const auto s0 = std::chrono::steady_clock::now();
        more = round.step(db);
        round_slowest = std::max(round_slowest, ms_since(s0));
      }
      row("hourly round: slowest of its checks beside the build", Timing{round_slowest, round_slowest}, plain);
      std::printf("    (%.0f ms of checks in all, between passes)\n", ms_since(r0));
    }
    row("a sum once the roll-up is whole", time_calls([&] { (void)sums.since(db, at.cycle_start); }, 20), plain);

    UsageRollup whole(UsageRollup::Detail::Totals);
    row("before: the first sum built the whole roll-up", once([&] {
          (void)db.exec("BEGIN");
          (void)whole.refresh(db);
          (void)whole.since(db, at.cycle_start);
          (void)db.exec("COMMIT");
        }),
        plain);
  }

  std::printf(" desktop, first get_network_usage_totals without a cache\n");
  {
    // Turn about with the call as it was, each time on a roll-up of its own.
    std::vector<double> ours_ms, before_ms, built_ms;
    for (int round = 0; round < 3; round++) {
      SharedUsageRollup before;
      before_ms.push_back(once([&] {
                            auto ro = open_usage_db_readonly();
                            (void)ro->exec("BEGIN");
                            (void)before.refresh(*ro, *file_identity(path));
                            RollupUsageSums sums(before, *ro);
                            (void)collect_usage_totals(&sums, system, at, CycleCount{at.cycle_start, 0}, std::nullopt);
                            (void)ro->exec("COMMIT");
                          }).median_ms);
      SharedUsageRollup fresh;  // no cache file
      const auto t0 = std::chrono::steady_clock::now();
      ours_ms.push_back(once([&] {
                          (void)usage_totals_through(fresh, system, at, CycleCount{at.cycle_start, 0}, std::nullopt);
                        }).median_ms);
      fresh.wait_for_build();
      built_ms.push_back(ms_since(t0));
    }
    for (auto* v : {&ours_ms, &before_ms, &built_ms}) std::sort(v->begin(), v->end());
    Timing indexed = once([&] {
      auto ro = open_usage_db_readonly();
      SqlUsageSums sums(*ro);
      (void)collect_usage_totals(&sums, system, at, CycleCount{at.cycle_start, 0}, std::nullopt);
    });
    Timing plain = once([&] {
      auto ro = open_usage_db_readonly();
      PlainUsageSums sums(*ro);
      (void)collect_usage_totals(&sums, system, at, CycleCount{at.cycle_start, 0}, std::nullopt);
    });
    row("first call (the roll-up built in steps)", Timing{ours_ms[1], ours_ms[2]}, plain);
    row("  the indexed sums per timeframe instead", indexed, plain);
    std::printf("    (the roll-up was whole %.0f ms after the call began)\n", built_ms[1]);
    row("before: the first call built the whole roll-up", Timing{before_ms[1], before_ms[2]}, plain);
  }
}

struct Peaks {
  double median = 0, p99 = 0, max = 0;
};

Peaks peaks(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

void peak_row(const std::string& what, const Peaks& p) {
  std::printf("  %-46s %10.2f %10.2f %10.2f\n", what.c_str(), p.median, p.p99, p.max);
}

// The live loop's flush under traffic, as it was and as it is, turn about
// on the same file: a traffic thread feeds the capture (200 programs), the
// desktop refreshes its usage totals every second, and the loop flushes
// (the throughput sample, then the rows) four times a second. Before: a
// checkpoint between passes after every flush, so each flush's first commit
// started the log over and synced its header. Now: LoopCheckpoints.
void live_loop_flushes(Db& loop_db, LoopCheckpoints& checkpoints, NetworkUsageSource& system) {
  std::printf(" the live loop's flush under traffic%*s %10s %10s %10s\n", 19, "", "ms median", "ms p99", "ms max");
  UsageCapture capture(real_clock());
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    const KernelTraceContext ctx = capture.context();
    for (uint32_t n = 0; !stop; n++) {
      for (int p = 0; p < kProcesses; p++)
        on_traffic_event(
            ctx, TrafficEvent{static_cast<uint32_t>(10000 + p),
                              n % 2 ? TrafficDirection::Send : TrafficDirection::Receive, 1400, 42, process_name(p)});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread desktop([&] {
    while (!stop) {
      (void)usage_totals_from_db(system, clock_points(), CycleCount{clock_points().cycle_start, 0}, std::nullopt);
      for (int i = 0; i < 10 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::vector<double> flush_ms[2], gap_ms[2];
  int checkpoint_count[2] = {0, 0};
  constexpr int kRounds = 8, kFlushesPerRound = 30;
  constexpr auto kPace = std::chrono::milliseconds(250);
  for (int round = 0; round < kRounds; round++) {
    for (int now : {0, 1}) {
      // The turn's first flush finds the log the other turn left: not counted.
      capture.flush(loop_db, 15.0);
      (void)(now ? checkpoints.step(loop_db) : checkpoint_usage_db(loop_db).has_value());
      std::this_thread::sleep_for(kPace);
      for (int f = 0; f < kFlushesPerRound; f++) {
        const auto t0 = std::chrono::steady_clock::now();
        capture.flush(loop_db, 15.0);
        flush_ms[now].push_back(ms_since(t0));
        const auto g0 = std::chrono::steady_clock::now();
        const bool ran = now ? checkpoints.step(loop_db) : checkpoint_usage_db(loop_db).has_value();
        gap_ms[now].push_back(ms_since(g0));
        checkpoint_count[now] += ran;
        std::this_thread::sleep_until(t0 + kPace);
      }
    }
  }
  stop = true;
  traffic.join();
  desktop.join();
  peak_row("before: flush, a checkpoint after each", peaks(flush_ms[0]));
  peak_row("  that checkpoint, between passes", peaks(gap_ms[0]));
  peak_row("flush, checkpoints by log size and age", peaks(flush_ms[1]));
  peak_row("  the checkpoint step, between passes", peaks(gap_ms[1]));
  std::printf("    (%d checkpoints in %zu flushes before, %d now)\n", checkpoint_count[0], flush_ms[0].size(),
              checkpoint_count[1]);
}

// The hourly retention, as one statement before and in batches now, with
// the loop's checkpoints between them.
void retention_peaks(Db& loop_db, LoopCheckpoints& checkpoints) {
  std::printf(" service retention%*s %10s %10s %10s\n", 37, "", "ms median", "ms p99", "ms max");
  auto oldest = loop_db.query_int64("SELECT MIN(recorded_at) FROM usage_events");
  if (!oldest) return;
  const int64_t hour = *oldest + 3600;
  Timing one = once([&] {
    (void)loop_db.exec(fmt::format(
        "DELETE FROM usage_events WHERE recorded_at < {0}; DELETE FROM ping_samples WHERE recorded_at < {0}; "
        "DELETE FROM throughput_samples WHERE recorded_at < {0};",
        hour));
  });
  peak_row("before: retention of an hour, one statement", Peaks{one.median_ms, one.median_ms, one.median_ms});
  RetentionRun run(hour + 3600);
  std::vector<double> steps;
  for (bool more = true; more;) {
    const auto t0 = std::chrono::steady_clock::now();
    more = run.step(loop_db, kRetentionBatchRows).value_or(false);
    steps.push_back(ms_since(t0));
    const auto c0 = std::chrono::steady_clock::now();
    if (checkpoints.step(loop_db)) steps.push_back(ms_since(c0));
  }
  peak_row(fmt::format("retention of the next hour: {} steps", steps.size()), peaks(steps));
  std::printf("    (%lld rows, batches and checkpoints between passes)\n", (long long)run.deleted());
}

void run_size(int64_t rows) {
  const fs::path path = ensure_db(rows);
  const fs::path user = path.parent_path() / "user";
  ::setenv("BROLT_DB_PATH", path.c_str(), 1);
  ::setenv("BROLT_DATA_DIR", path.parent_path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", user.c_str(), 1);
  const Reference which = which_reference();
  const bool reference = which != Reference::None;
  const bool page_reference = which == Reference::All;
  // The plain statements take seconds each: one run tells.
  const int ref_runs = 1;
  std::printf("\n%lld rows (%s)\n  %-46s %10s %10s %14s %11s\n", (long long)rows, path.c_str(), "", "ms median",
              "ms max", "plain SQL ms", "ratio");

  auto db = open_loop_usage_db(path, real_clock());  // the service's own connection
  if (!db) throw std::runtime_error(db.error());
  auto system = make_system_network_usage();
  Writer writer(path);
  writer.start();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  first_calls(path, *db, *system);
  if (const char* only = std::getenv("BROLT_BENCH_FIRST_ONLY"); only && std::string(only) == "1") return;

  std::printf(" service, on its timers\n");
  {
    auto grouped = [&](const char* sql) {
      return [&db, sql] {
        auto st = db->prepare(sql);
        st->bind(1, now_unix() - 30);
        while (*st->step()) {}
      };
    };
    std::optional<Timing> part;
    if (reference)
      part = time_calls(grouped("SELECT process_name, SUM(bytes_sent + bytes_received) FROM usage_events "
                                "WHERE recorded_at >= ?1 GROUP BY process_name"),
                        ref_runs);
    row("outage cycle: last 30 s per program", time_calls(grouped(kRecentTrafficSql), 20), part);
  }
  std::printf(" desktop, on the pages' refresh (roll-up up to date)\n");
  prime_usage_rollup();
  for (const char* timeframe : {"", "daily", "weekly", "30d", "yearly", "all"}) {
    std::optional<std::string> tf = *timeframe ? std::optional<std::string>(timeframe) : std::nullopt;
    std::optional<Timing> part;
    if (page_reference)
      part = time_calls(
          [&] {
            auto ro = open_usage_db_readonly();
            PlainUsageSums sums(*ro);
            (void)collect_usage_totals(&sums, *system, clock_points(), CycleCount{clock_points().cycle_start, 0}, tf);
          },
          ref_runs);
    row(fmt::format("get_network_usage_totals {}", *timeframe ? timeframe : "(billing cycle)"),
        time_calls(
            [&] {
              (void)usage_totals_from_db(*system, clock_points(), CycleCount{clock_points().cycle_start, 0}, tf);
            },
            20),
        part);
  }
  {
    std::optional<Timing> part;
    if (page_reference)
      part = time_calls(
          [] {
            auto ro = open_usage_db_readonly();
            auto st = ro->prepare(
                "SELECT strftime('%Y-%m-%d', datetime(recorded_at, 'unixepoch')) AS usage_date, "
                "SUM(bytes_sent + bytes_received) AS total_bytes FROM usage_events WHERE recorded_at >= ?1 "
                "GROUP BY usage_date ORDER BY usage_date ASC;");
            st->bind(1, now_unix() - 7 * 86400);
            while (*st->step()) {}
          },
          ref_runs);
    row("get_daily_device_usage_rollup (7 days)",
        time_calls([&] { (void)daily_usage_from_db(now_unix(), std::nullopt); }, 20), part);
  }
  row("get_latency_history 60", time_calls([] { (void)read_latency_history(60); }, 20), std::nullopt);
  row("get_speed_test_history 20", time_calls([] { (void)read_speed_test_history(20); }, 20), std::nullopt);
  row("get_latest_outage_notification", time_calls([] { (void)load_latest_outage_notification(now_unix()); }, 20),
      std::nullopt);
  {
    std::optional<Timing> part;
    if (page_reference)
      part = time_calls(
          [] {
            auto ro = open_usage_db_readonly();
            (void)ro->query_int64("SELECT COUNT(*) FROM usage_events;");
          },
          ref_runs);
    BetaSignalSources sources{nullptr, nullptr, "/nonexistent"};
    row("check_desktop_beta_signals", time_calls([&] { (void)collect_beta_signals(sources); }, 20), part);
  }

  std::printf(" desktop, first usage call after a restart\n");
  {
    auto first_call = [&](SharedUsageRollup& r) {
      return time_calls(
          [&] {
            (void)usage_totals_through(r, *system, clock_points(), CycleCount{clock_points().cycle_start, 0},
                                       std::nullopt);
          },
          1);
    };
    SharedUsageRollup no_cache;
    Timing cold = first_call(no_cache);
    row("without a cache (reads every row)", cold, std::nullopt);

    const fs::path cache = user / "bench_rollup.cache";
    SharedUsageRollup before_restart([cache] { return cache; });
    (void)first_call(before_restart);
    before_restart.save();
    // Ten minutes of the service's flushes arrive while the program is closed.
    for (int f = 0; f < 40; f++) {
      UsageDeltas d;
      for (int p = 0; p < kProcesses; p++) d[process_name(p)] = ByteCounts{10, 20};
      (void)flush_usage_deltas(*db, d, now_unix());
    }
    SharedUsageRollup after_restart([cache] { return cache; });
    Timing warm = first_call(after_restart);
    row(fmt::format("with its cache, {} rows newer", after_restart.last_rows_read()), warm, cold);
    std::error_code ec;
    std::printf("  cache file: %llu bytes\n", (unsigned long long)fs::file_size(cache, ec));
  }
  {
    Timing upkeep = time_calls([] { run_desktop_start_maintenance(real_clock()); }, 1);
    row("start-up clean-up (now off the UI thread)", upkeep, std::nullopt);
  }

  writer.stop();
  std::printf("  writer: %lld flushes of %d rows, %lld failed, slowest %.1f ms\n", (long long)writer.flushes,
              kProcesses, (long long)writer.failures, writer.worst_ms);

  LoopCheckpoints checkpoints(real_clock());
  checkpoints.watch(*db);
  live_loop_flushes(*db, checkpoints, *system);
  retention_peaks(*db, checkpoints);
}

}  // namespace
}  // namespace brolt

int main(int argc, char** argv) {
  using namespace brolt;
  set_service_log_echo(false);
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; i++) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {2'419'200, 16'128'000};
  for (int64_t rows : sizes) run_size(rows);
  return 0;
}
