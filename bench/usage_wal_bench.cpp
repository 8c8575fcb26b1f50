// The write-ahead log through a renewal's retention on a dense usage.db:
// 200 programs with a row a minute each through January and February (about
// 8.9 M and 8.1 M rows). On 1 March the real loop (ServiceSteps under
// ServiceLoop, a pass a second, flushes of every program every 15 s) deletes
// January in batches between its passes while a second process reads the
// last day's sums every half second, as the desktop does. Prints the size of
// usage.db-wal as the run goes, its largest, its size once the batches are
// done, a while later and after a clean stop (the reader still open); and the
// loop's longest pause: the slowest background step, the slowest pass and
// the longest time from one pass to the next; and the longest time a batch
// of the service held the write lock, and each program held it at all (a
// batch, a flush, an upkeep, as a third process sees it). With a third
// argument the desktop starts that many seconds after the service, in a
// process of its own, and runs its start-up upkeep and trim beside the loop
// (both started at boot after the machine was off over the renewal); the
// service's log lines that report a failure are counted.
//
//   bench_usage_wal [programs, default 200] [seconds after the batches, default 30]
//                   [desktop start, seconds after the service]
//   BROLT_BENCH_DIR   where the database is made once and kept
//                     (default /tmp/brolt-bench-wal); each run works on a copy
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <date/date.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/usage_db_fill.h"
#include "common/service_log.h"
#include "desktop/core/usage/start_maintenance.h"
#include "platform/testing/memory_registry.h"
#include "service/service_loop.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;

int64_t utc(date::year_month_day day) { return date::sys_days{day}.time_since_epoch() / 1s; }

const int64_t kJan1 = utc(date::year{2025} / 1 / 1);
const int64_t kFeb1 = utc(date::year{2025} / 2 / 1);
const int64_t kFeb28 = utc(date::year{2025} / 2 / 28);
const int64_t kMar1 = utc(date::year{2025} / 3 / 1);

std::string program(int p) { return fmt::format("program_{:03}", p); }
int64_t sent(int p) { return 100 + p; }
int64_t received(int p) { return 1000 + p; }

fs::path bench_dir() {
  if (const char* p = std::getenv("BROLT_BENCH_DIR")) return p;
  return "/tmp/brolt-bench-wal";
}

// A row a minute for each program over January and February, and a ping
// sample every five minutes.
fs::path ensure_db(int programs) {
  return bench::make_usage_db(bench_dir() / fmt::format("programs-{}", programs) / "usage.db", [&](Stmt& st, Db& db) {
    for (int64_t t = kJan1; t < kMar1; t += 60) {
      for (int p = 0; p < programs; p++) {
        st.bind_all(program(p), sent(p), received(p), t);
        (void)st.run();
        st.reset();
      }
      if (t % 86400 == 0) std::fprintf(stderr, "\rgenerating: day %lld of 59", (long long)((t - kJan1) / 86400 + 1));
    }
    for (int64_t t = kJan1; t < kMar1; t += 300)
      (void)db.exec(
          fmt::format("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES ({}, {}, {})", 20, 3, t));
    return (long long)((kMar1 - kJan1) / 60 * programs);
  });
}

// The real monotonic clock, and a wall clock that runs on from just after
// the renewal.
class RenewalClock final : public Clock {
 public:
  explicit RenewalClock(int64_t unix_start) : start_(unix_start), mono0_(MonoClock::now()) {}
  MonoTime mono() override { return MonoClock::now(); }
  WallTime wall() override { return WallTime(seconds(start_)) + duration_cast<WallTime::duration>(since()); }
  void sleep(nanoseconds d) override { std::this_thread::sleep_for(d); }
  int64_t raw_unix_secs() override { return start_ + duration_cast<seconds>(since()).count(); }
  // Known right: the renewal's rows go at once.
  bool synchronized() override { return true; }

 private:
  MonoClock::duration since() const { return MonoClock::now() - mono0_; }
  int64_t start_;
  MonoTime mono0_;
};

int64_t wal_bytes(const fs::path& db) {
  struct stat st {};
  const fs::path wal = db.string() + "-wal";
  return ::stat(wal.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The desktop's side: a read-only connection kept open, the last day's sums
// read every half second until the pipe closes; its tally goes back on
// another pipe.
struct ReaderTally {
  int64_t reads = 0, wrong = 0, errors = 0;
  double slowest_ms = 0;
};

[[noreturn]] void reader_main(const fs::path& path, int programs, int stop_fd, int tally_fd) {
  ReaderTally tally;
  int64_t expected = 0;
  for (int p = 0; p < programs; p++) expected += 1440 * (sent(p) + received(p));
  auto db = Db::open(path, SQLITE_OPEN_READONLY);
  if (db) (void)db->busy_timeout(kUsageDbBusyMs);
  const std::string sum = fmt::format(
      "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE recorded_at >= {} AND "
      "recorded_at < {}",
      kFeb28, kMar1);
  pollfd pfd{stop_fd, POLLIN, 0};
  while (::poll(&pfd, 1, 500) == 0) {
    const auto t0 = steady_clock::now();
    auto got = db ? db->query_int64(sum) : Result<int64_t>(fail("not open"));
    tally.slowest_ms = std::max(tally.slowest_ms, duration<double, std::milli>(steady_clock::now() - t0).count());
    tally.reads++;
    if (!got)
      tally.errors++;
    else if (*got != expected)
      tally.wrong++;
  }
  (void)!::write(tally_fd, &tally, sizeof tally);
  ::_exit(0);  // the parent's connections are not this process's to close
}

// The longest hold of the write lock per program, seen from a process that
// has no connection: SQLite holds it as a POSIX lock on byte 120 of
// usage.db-shm, which F_GETLK reports with the holder's pid. Sampled every
// quarter millisecond, so two holds closer than that count as one.
struct LockTally {
  double service_ms = 0, desktop_ms = 0, other_ms = 0;
  int64_t service_holds = 0, desktop_holds = 0, over_1s = 0;
};

[[noreturn]] void lock_watch_main(const fs::path& db, pid_t service, pid_t desktop, int stop_fd, int tally_fd) {
  LockTally tally;
  const fs::path shm = db.string() + "-shm";
  int fd = -1;
  ino_t ino = 0;
  pid_t holder = 0;
  steady_clock::time_point since;
  auto end_hold = [&](steady_clock::time_point now) {
    if (holder == 0) return;
    const double held = duration<double, std::milli>(now - since).count();
    double& longest = holder == service ? tally.service_ms : holder == desktop ? tally.desktop_ms : tally.other_ms;
    longest = std::max(longest, held);
    if (holder == service) tally.service_holds++;
    if (holder == desktop) tally.desktop_holds++;
    if (held >= 1000) tally.over_1s++;
    holder = 0;
  };
  pollfd pfd{stop_fd, POLLIN, 0};
  for (int64_t round = 0; ::poll(&pfd, 1, 0) == 0; round++) {
    // The file is made by the first connection; followed if it is made again.
    if (round % 400 == 0) {
      struct stat st {};
      if (::stat(shm.c_str(), &st) == 0 && (fd < 0 || st.st_ino != ino)) {
        if (fd >= 0) ::close(fd);
        fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
        ino = st.st_ino;
      }
    }
    const auto now = steady_clock::now();
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 120;
    lk.l_len = 1;
    const pid_t now_holder = fd >= 0 && ::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK ? lk.l_pid : 0;
    if (now_holder != holder) {
      end_hold(now);
      holder = now_holder;
      since = now;
    }
    std::this_thread::sleep_for(250us);
  }
  end_hold(steady_clock::now());
  (void)!::write(tally_fd, &tally, sizeof tally);
  ::_exit(0);
}

// The desktop's start, `after` into the run: its upkeep and trim, then how
// long they took goes back on the pipe.
[[noreturn]] void desktop_main(seconds after, int tally_fd) {
  std::this_thread::sleep_for(after);
  RenewalClock clock(kMar1 + 300 + after.count());
  const auto t0 = steady_clock::now();
  run_desktop_start_maintenance(clock);
  const double took = duration<double>(steady_clock::now() - t0).count();
  (void)!::write(tally_fd, &took, sizeof took);
  ::_exit(0);
}

// Forwards every step to the service's own and times the loop.
class TimedSteps final : public LoopSteps {
 public:
  TimedSteps(ServiceSteps& steps, int programs) : s_(steps), programs_(programs) {}

  bool start_before_timers() override { return s_.start_before_timers(); }
  void start_after_timers() override { s_.start_after_timers(); }
  void pending_update() override {
    const auto now = steady_clock::now();
    if (last_pass_) longest_between_passes = std::max(longest_between_passes, now - *last_pass_);
    last_pass_ = pass_start_ = now;
    in_pass_ = true;
    s_.pending_update();
  }
  void interface_counters() override { s_.interface_counters(); }
  void outage_cycle() override { s_.outage_cycle(); }
  void idle_status_line() override { s_.idle_status_line(); }
  // Every program sends something every flush: the busiest pace.
  bool has_pending_deltas() override { return true; }
  void usage_flush(double elapsed) override {
    for (int p = 0; p < programs_; p++) s_.capture().deltas().add(program(p), TrafficDirection::Receive, 1000);
    s_.usage_flush(elapsed);
  }
  void latency_burst() override { s_.latency_burst(); }
  void idle_gate() override { s_.idle_gate(); }
  void settings_check() override { s_.settings_check(); }
  void decision_engine() override { s_.decision_engine(); }
  void retention() override {
    s_.retention();
    if (!retention_began) retention_began = steady_clock::now();
  }
  bool background_step() override {
    end_pass();
    watch_begins();
    const int64_t changes = sqlite3_total_changes64(s_.db().raw());
    const auto t0 = steady_clock::now();
    const bool more = s_.background_step();
    const auto t1 = steady_clock::now();
    const auto took = t1 - t0;
    // A batch deletes rows; a checkpoint or a step of the usage sums does not.
    const bool batch = s_.db() && sqlite3_total_changes64(s_.db().raw()) != changes;
    (batch ? batch_ms : other_ms).push_back(duration<double, std::milli>(took).count());
    // From the moment its BEGIN IMMEDIATE had the lock to its commit.
    if (batch && locked_at_ >= t0) longest_batch_hold = std::max(longest_batch_hold, t1 - locked_at_);
    if (took > longest_step) {
      longest_step = took;
      longest_step_at = t0;
    }
    steps++;
    if (retention_began && !batches_done && !rows_left()) batches_done = steady_clock::now();
    return more;
  }
  bool shutdown() override { return s_.shutdown(); }

  std::optional<steady_clock::time_point> retention_began;
  std::atomic<bool> done{false};
  std::optional<steady_clock::time_point> batches_done;
  steady_clock::duration longest_step{}, longest_pass{}, longest_between_passes{};
  steady_clock::time_point longest_step_at;
  std::vector<double> batch_ms, other_ms;
  int64_t steps = 0;
  steady_clock::duration longest_batch_hold{};

 private:
  // Notes when the service's connection took the write lock.
  void watch_begins() {
    sqlite3* raw = s_.db() ? s_.db().raw() : nullptr;
    if (raw == traced_) return;
    traced_ = raw;
    if (!raw) return;
    sqlite3_trace_v2(
        raw, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE,
        [](unsigned event, void* self, void* stmt, void*) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (!sql) return 0;
          // Ours, once BEGIN IMMEDIATE has returned; an earlier version's
          // batch took the lock with the first statement in its savepoint.
          const std::string_view text(sql);
          if ((event == SQLITE_TRACE_PROFILE && text.starts_with("BEGIN IMMEDIATE")) ||
              (event == SQLITE_TRACE_STMT && text.starts_with("SAVEPOINT prune_usage")))
            static_cast<TimedSteps*>(self)->locked_at_ = steady_clock::now();
          return 0;
        },
        this);
  }
  sqlite3* traced_ = nullptr;
  steady_clock::time_point locked_at_;

  void end_pass() {
    if (!in_pass_) return;
    in_pass_ = false;
    longest_pass = std::max(longest_pass, steady_clock::now() - pass_start_);
  }
  bool rows_left() {
    auto left =
        s_.db().query_int64(fmt::format("SELECT EXISTS (SELECT 1 FROM usage_events WHERE recorded_at < {})", kFeb1));
    const bool any = !left || *left != 0;
    if (!any) done = true;
    return any;
  }
  ServiceSteps& s_;
  int programs_;
  bool in_pass_ = false;
  steady_clock::time_point pass_start_;
  std::optional<steady_clock::time_point> last_pass_;
};

double ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

std::string spread(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return fmt::format("{} steps, median {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms", v.size(), at(0.5), at(0.99), v.back());
}

void run(int programs, seconds after, std::optional<seconds> desktop_after) {
  // First: making the database logs a line, which belongs in the run's folder.
  test::DataDirFixture data;
  const fs::path pristine = ensure_db(programs);
  fs::create_directories(data.dir() / "data");
  test::write_text(config_path(), R"({"reset_day": 1})");
  const fs::path db_path = usage_db_fixed_path();
  fs::copy_file(pristine, db_path);
  // On disk before the run: the first checkpoint's sync would write the whole copy.
  if (int fd = ::open(db_path.c_str(), O_RDONLY); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  std::printf("usage.db: %.0f MiB, %lld rows before 1 February to delete\n",
              static_cast<double>(fs::file_size(db_path)) / kMiB, (long long)((kFeb1 - kJan1) / 60 * programs));

  int stop_pipe[2], tally_pipe[2];
  if (::pipe(stop_pipe) != 0 || ::pipe(tally_pipe) != 0) throw std::runtime_error("pipe");
  // Forked before this process opens the database or starts a thread.
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::close(stop_pipe[1]);
    ::close(tally_pipe[0]);
    reader_main(db_path, programs, stop_pipe[0], tally_pipe[1]);
  }
  ::close(stop_pipe[0]);
  ::close(tally_pipe[1]);
  int desktop_pipe[2] = {-1, -1};
  pid_t desktop = -1;
  if (desktop_after) {
    if (::pipe(desktop_pipe) != 0) throw std::runtime_error("pipe");
    desktop = ::fork();
    if (desktop == 0) {
      ::close(desktop_pipe[0]);
      desktop_main(*desktop_after, desktop_pipe[1]);
    }
    ::close(desktop_pipe[1]);
  }
  int watch_stop[2], watch_tally[2];
  if (::pipe(watch_stop) != 0 || ::pipe(watch_tally) != 0) throw std::runtime_error("pipe");
  const pid_t service = ::getpid();
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    // The other pipes' ends this process holds: the reader must see its
    // stop pipe close.
    for (int fd : {watch_stop[1], watch_tally[0], stop_pipe[1], tally_pipe[0], desktop_pipe[0]})
      if (fd >= 0) ::close(fd);
    lock_watch_main(db_path, service, desktop, watch_stop[0], watch_tally[1]);
  }
  ::close(watch_stop[0]);
  ::close(watch_tally[1]);

  RenewalClock clock(kMar1 + 300);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  TimedSteps timed(steps, programs);
  ServiceLoop loop(clock, timed);
  ShutdownChannel channel;
  std::atomic<bool> clean{false};
  std::thread loop_thread([&] { clean = loop.run(channel); });

  const auto t0 = steady_clock::now();
  int64_t largest = 0, at_done = -1;
  std::optional<steady_clock::time_point> done_at;
  auto next_line = t0;
  for (;;) {
    const auto now = steady_clock::now();
    const int64_t wal = wal_bytes(db_path);
    largest = std::max(largest, wal);
    if (!done_at && timed.done) {
      done_at = now;
      at_done = wal;
    }
    if (now >= next_line) {
      std::printf("  %5.0f s  usage.db-wal %7.1f MiB%s\n", duration<double>(now - t0).count(),
                  static_cast<double>(wal) / kMiB, done_at ? "  (batches done)" : "");
      std::fflush(stdout);
      next_line += 5s;
    }
    if (done_at && now - *done_at >= after) break;
    std::this_thread::sleep_for(20ms);
  }
  const int64_t settled = wal_bytes(db_path);
  channel.send();
  loop_thread.join();
  const int64_t after_stop = wal_bytes(db_path);

  ::close(stop_pipe[1]);
  ReaderTally tally;
  (void)!::read(tally_pipe[0], &tally, sizeof tally);
  ::close(tally_pipe[0]);
  ::waitpid(reader, nullptr, 0);
  const int64_t after_reader = wal_bytes(db_path);
  ::close(watch_stop[1]);
  LockTally locks;
  (void)!::read(watch_tally[0], &locks, sizeof locks);
  ::close(watch_tally[0]);
  ::waitpid(watcher, nullptr, 0);

  const double batches_s = timed.batches_done && timed.retention_began
                               ? duration<double>(*timed.batches_done - *timed.retention_began).count()
                               : -1;
  std::printf("\nbatches: %.1f s; %lld background steps\n", batches_s, (long long)timed.steps);
  std::printf("usage.db-wal: largest %.1f MiB; when the batches were done %.1f MiB; %lld s later %.1f MiB\n",
              static_cast<double>(largest) / kMiB, static_cast<double>(at_done) / kMiB, (long long)after.count(),
              static_cast<double>(settled) / kMiB);
  std::printf("  after a %s stop, the reader still open: %.1f MiB; once it closed too: %.1f MiB\n",
              clean ? "clean" : "FAILED", static_cast<double>(after_stop) / kMiB,
              static_cast<double>(after_reader) / kMiB);
  std::printf(
      "loop: slowest background step %.1f ms (at %.0f s), slowest pass %.1f ms, longest from pass to pass %.1f ms\n",
      ms(timed.longest_step), duration<double>(timed.longest_step_at - t0).count(), ms(timed.longest_pass),
      ms(timed.longest_between_passes));
  std::printf("  batches: %s\n  checkpoints and the rest: %s\n", spread(timed.batch_ms).c_str(),
              spread(timed.other_ms).c_str());
  std::printf("reader: %lld reads, %lld wrong sums, %lld errors, slowest %.1f ms\n", (long long)tally.reads,
              (long long)tally.wrong, (long long)tally.errors, tally.slowest_ms);
  std::printf(
      "write lock: the service's longest batch held it %.1f ms; its longest hold of any kind %.1f ms (%lld holds)",
      ms(timed.longest_batch_hold), locks.service_ms, (long long)locks.service_holds);
  if (desktop > 0)
    std::printf(", the desktop's %.1f ms (%lld holds)", locks.desktop_ms, (long long)locks.desktop_holds);
  if (locks.other_ms > 0) std::printf(", another process's %.1f ms", locks.other_ms);
  std::printf("; %lld holds of a second or more\n", (long long)locks.over_1s);
  if (desktop > 0) {
    double took = -1;
    (void)!::read(desktop_pipe[0], &took, sizeof took);
    ::close(desktop_pipe[0]);
    ::waitpid(desktop, nullptr, 0);
    std::printf("desktop: started %lld s after the service, its upkeep and trim took %.1f s\n",
                (long long)desktop_after->count(), took);
  }
  // What the loop could not do meanwhile.
  int failures = 0;
  const std::string log = test::read_text(service_log_path());
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + at, end - at);
    // A statement's error, not the monitors' findings about the network.
    static constexpr std::string_view kDatabaseFailures[] = {
        "database is locked",    "Flush error",          "pruning failed",       "Failed to persist",
        "Decision engine error", "Database init failed", "could not be replaced"};
    if (std::ranges::none_of(kDatabaseFailures, [&](std::string_view f) { return line.find(f) != line.npos; }))
      continue;
    if (++failures <= 5) std::printf("  service.log: %.*s\n", static_cast<int>(line.size()), line.data());
  }
  std::printf("service.log: %d lines reporting a database failure\n", failures);
}

}  // namespace
}  // namespace brolt

int main(int argc, char** argv) {
  brolt::set_service_log_echo(false);
  const int programs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int after = argc > 2 ? std::atoi(argv[2]) : 30;
  std::optional<std::chrono::seconds> desktop;
  if (argc > 3) desktop = std::chrono::seconds(std::max(0, std::atoi(argv[3])));
  brolt::run(programs > 0 ? programs : 200, std::chrono::seconds(after > 0 ? after : 30), desktop);
  return 0;
}
