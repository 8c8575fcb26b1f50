// Carrying a big damaged usage.db through the real loop, beside the plain
// statement on the same rows in the same run: `INSERT INTO … SELECT` of the
// file's rows into a new usage.db of the same schema and indexes. The file:
// `days` days of `programs` programs flushed every 15 s (40 programs and
// 45 days: about 10.4 M rows, 1.3 GB with the indexes), one leaf of old rows
// overwritten with random bytes under its intact header and cell pointers.
// Every core is kept busy by spinning processes throughout, as on a loaded
// machine. The loop (ServiceSteps under ServiceLoop, a pass a second) starts
// on the damaged file at usage.db's name. Printed:
// - the plain copy's time and the new file's size;
// - the carrying's time from the loop's start to the end line (the new file
//   built beside the damaged one and exchanged with it, then the batches),
//   and its ratio to the plain copy;
// - the new file's size after the end against the old one's, and the peak
//   disk the data folder took (the old file, the new one, their logs)
//   against the old file;
// - how long the new file's lay-down took, and how long the damaged file
//   was held from other programs' writes after it (its log written into it
//   and the exchange);
// - what the desktop's writes met from the loop's start on (a process
//   committing a row every 20 ms through the desktop's own connection, its
//   busy timeout and its write that follows the file at the name): the
//   longest wait and those that failed; and the longest the write lock was
//   held as a process of its own sees it;
// - how long the carrying's last batch with rows held the write lock, and
//   the end's batch after it (what the carried rows do not cover of the sums
//   moved into retention's sums as the sums go), as a process of its own
//   sees the service's holds;
// - what the readers count of the live cycle right after the start (the rows
//   above the mark and the sums) and at the end, against what the file holds.
//
//   bench_usage_carry [programs, default 40] [days, default 45] [spinners, default: one a core]
//   BROLT_BENCH_DIR   where the database is made once and kept
//                     (default /tmp/brolt-bench-carry); each run works on a copy
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "bench/usage_db_fill.h"
#include "common/billing_cycle.h"
#include "common/service_log.h"
#include "common/usage_counting.h"
#include "desktop/core/usage/usage_db_access.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/service_loop.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "service/usage_db_fresh.h"
#include "service/usage_db_salvage.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

fs::path bench_dir() {
  if (const char* p = std::getenv("BROLT_BENCH_DIR")) return p;
  return "/tmp/brolt-bench-carry";
}

std::string program(int p) { return fmt::format("C:\\Program Files\\Vendor {0}\\bin\\program_{0:02}.exe", p); }

// Rows every 15 s up to `end`.
fs::path ensure_db(int programs, int days, int64_t end) {
  const int64_t start = end - int64_t{days} * 86400;
  return bench::make_usage_db(bench_dir() / fmt::format("p{}-d{}-{}.db", programs, days, end), [&](Stmt& st, Db&) {
    for (int64_t t = start; t < end; t += 15) {
      for (int p = 0; p < programs; p++) {
        st.bind_all(program(p), 100 + (t / 15 + p) % 9000, 1000 + (t + p) % 70000, t);
        (void)st.run();
        st.reset();
      }
      if (t % 86400 < 15)
        std::fprintf(stderr, "\rgenerating: day %lld of %d", (long long)((t - start) / 86400 + 1), days);
    }
    return (long long)((end - start) / 15 * programs);
  });
}

int64_t query(const fs::path& path, const std::string& sql) {
  auto db = Db::open(path, SQLITE_OPEN_READONLY);
  return db ? db->query_int64(sql).value_or(-1) : -1;
}

double seconds(steady_clock::duration d) { return duration<double>(d).count(); }

// The bytes every file of `dir` takes on the disk.
uint64_t disk_bytes(const fs::path& dir) {
  uint64_t sum = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) sum += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return sum;
}

// The file's pages, its log's included.
uint64_t db_bytes(const fs::path& path) {
  return static_cast<uint64_t>(query(path, "PRAGMA page_count")) *
         static_cast<uint64_t>(query(path, "PRAGMA page_size"));
}

// A process spinning on a core until killed.
std::vector<pid_t> spin(int n) {
  std::vector<pid_t> out;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
    out.push_back(pid);
  }
  return out;
}

void stop(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

struct Waits {
  double longest_ms = 0;
  double p99_ms = 0;
  int64_t commits = 0;
  int64_t failed = 0;
  double longest_failed_ms = 0;
  char last_error[160] = {};
};

// The desktop's commits: a row into ping_samples every 20 ms through its own
// read-write connection (its busy timeout, kDesktopDbBusyMs) and its write
// that follows the file at the name (write_to_current_file), each timed
// from its begin to its commit; from a byte on `go_fd` until `stop_fd`
// closes. The figures go back on `tally_fd`. Forked before the loop's
// threads start (a fork while they run SQLite could copy its allocator's
// mutex held), so it waits for the word to open the file.
[[noreturn]] void commit_meanwhile(int go_fd, int stop_fd, int tally_fd) {
  std::vector<double> waits;
  Waits w;
  pollfd pfd{stop_fd, POLLIN, 0};
  char go = 0;
  if (::read(go_fd, &go, 1) == 1) {
    std::optional<Db> db;
    const auto row = [](Db& to) {
      return to.exec(
          fmt::format("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1, 1, {})", ::time(nullptr)));
    };
    while (::poll(&pfd, 1, 20) == 0) {
      const auto t0 = steady_clock::now();
      Status st = fail("not open");
      if (!db)
        if (auto opened = open_usage_db_readwrite()) db = std::move(*opened);
      if (db) st = write_to_current_file(*db, usage_db_path(), row);
      const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
      if (st) {
        waits.push_back(ms);
      } else {
        ++w.failed;
        w.longest_failed_ms = std::max(w.longest_failed_ms, ms);
        std::snprintf(w.last_error, sizeof w.last_error, "%s", st.error().c_str());
      }
    }
  }
  w.commits = static_cast<int64_t>(waits.size());
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    w.longest_ms = waits.back();
    w.p99_ms = waits[static_cast<size_t>(static_cast<double>(waits.size() - 1) * 0.99)];
  }
  (void)!::write(tally_fd, &w, sizeof w);
  ::_exit(0);
}

// The write lock's holds, seen from a process of its own (F_GETLK on byte
// 120 of usage.db-shm; a descriptor closed in the service's process would
// drop its locks), sampled every quarter millisecond, until `stop_fd`
// closes: the longest by anyone, and the last of the service's own
// (`service`'s), each from and to on the steady clock.
struct Holds {
  double longest_ms = 0;
  int64_t count = 0;  // of the service's, in `from` and `to` oldest first
  static constexpr size_t kKept = 4096;
  std::array<int64_t, kKept> from{}, to{};
};

int64_t steady_ns(steady_clock::time_point t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

[[noreturn]] void watch_lock(const fs::path& db, pid_t service, int stop_fd, int tally_fd) {
  const fs::path shm = db.string() + "-shm";
  auto holds = std::make_unique<Holds>();
  std::vector<std::pair<int64_t, int64_t>> own;
  steady_clock::time_point since;
  bool held = false, held_by_service = false;
  int fd = -1;
  pollfd pfd{stop_fd, POLLIN, 0};
  while (::poll(&pfd, 1, 0) == 0) {
    // The new file's -shm replaces the damaged one's at the exchange: follow
    // the name.
    struct stat at {
    }, open_one{};
    if (fd >= 0 && (::stat(shm.c_str(), &at) != 0 || ::fstat(fd, &open_one) != 0 || at.st_ino != open_one.st_ino)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    bool now_held = false;
    pid_t holder = 0;
    if (fd >= 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 120;
      fl.l_len = 1;
      now_held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
      holder = now_held ? fl.l_pid : 0;
    }
    const auto now = steady_clock::now();
    // A hold that passes from one process to another between two samples
    // ends there: the waiting writer takes the lock as the other lets go.
    const bool now_by_service = now_held && holder == service;
    if (held && (!now_held || now_by_service != held_by_service)) {
      holds->longest_ms = std::max(holds->longest_ms, duration<double, std::milli>(now - since).count());
      if (held_by_service) own.emplace_back(steady_ns(since), steady_ns(now));
    }
    if (now_held && (!held || now_by_service != held_by_service)) {
      since = now;
      held_by_service = now_by_service;
    }
    held = now_held;
    std::this_thread::sleep_for(250us);
  }
  const size_t first = own.size() > Holds::kKept ? own.size() - Holds::kKept : 0;
  for (size_t i = first; i < own.size(); ++i) {
    holds->from[i - first] = own[i].first;
    holds->to[i - first] = own[i].second;
  }
  holds->count = static_cast<int64_t>(own.size() - first);
  const char* out = reinterpret_cast<const char*>(holds.get());
  for (size_t done = 0; done < sizeof(Holds);) {
    const ssize_t n = ::write(tally_fd, out + done, sizeof(Holds) - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::_exit(0);
}

// A helper process, its stop and its tally.
struct Helper {
  pid_t pid = -1;
  int stop = -1, tally = -1;
  template <class F>
  static Helper start(F&& body) {
    int s[2], t[2];
    if (::pipe(s) != 0 || ::pipe(t) != 0) std::abort();
    Helper h;
    h.pid = ::fork();
    if (h.pid == 0) {
      ::close(s[1]);
      ::close(t[0]);
      body(s[0], t[1]);
    }
    ::close(s[0]);
    ::close(t[1]);
    h.stop = s[1];
    h.tally = t[0];
    return h;
  }
  template <class T>
  T finish() {
    ::close(stop);
    T out{};
    char* in = reinterpret_cast<char*>(&out);
    for (size_t done = 0; done < sizeof out;) {
      const ssize_t n = ::read(tally, in + done, sizeof out - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(tally);
    ::waitpid(pid, nullptr, 0);
    return out;
  }
};

// What every reader counts of the rows recorded from `from` on: the rows
// above the mark, and the sums of those still to carry.
int64_t counted(const fs::path& path, int64_t from) {
  auto db = Db::open(path, SQLITE_OPEN_READONLY);
  if (!db) return -1;
  (void)db->busy_timeout(5000);
  ReadSnapshot snapshot(*db);
  auto mark = read_usage_rows_mark(*db);
  if (!mark) return -1;
  const int64_t below = mark->carried_below.value_or(std::numeric_limits<int64_t>::min());
  int64_t sum = db->query_int64(fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events "
                                            "WHERE id > {} AND recorded_at >= {}",
                                            below, from))
                    .value_or(-1);
  if (mark->carried_below)
    sum += db->query_int64(fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM "
                                       "uncarried_usage_minutes WHERE last_at >= {}",
                                       from))
               .value_or(-1);
  return sum;
}

int run(int programs, int days, int spinners) {
  const int64_t now = real_clock().unix_secs();
  const fs::path source = ensure_db(programs, days, now / 86400 * 86400);
  test::EnvGuard env;
  const fs::path root = bench_dir() / "run";
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path data = root / "data";
  fs::create_directories(data);
  env.set("BROLT_DATA_DIR", data.string());
  env.set("XDG_DATA_HOME", (root / "user").string());
  env.set("BROLT_RUNTIME_DIR", (root / "run").string());
  env.set("BROLT_STATE_DIR", (root / "state").string());
  env.set("BROLT_LOCALTIME_FILE", test::zone_file("Etc/UTC").string());
  for (const auto& [name, value] : test::outside_services_closed()) env.set(name, value);
  set_service_log_echo(false);
  // A cycle that renewed a quarter of the span ago: the live cycle, the one
  // before, and older rows when the span is long.
  const unsigned reset_day = static_cast<unsigned>(
      date::year_month_day{date::sys_days{date::days{(now - int64_t{days} * 86400 / 4) / 86400}}}.day());
  test::write_text(data / "config.json", fmt::format(R"({{"quota_bytes":1099511627776,"reset_day":{}}})", reset_day));

  const fs::path damaged = data / "usage.db";
  fs::copy_file(source, damaged);
  const auto lost = test::damage_table_page(damaged, "usage_events", 0.02, test::PageDamage::RandomCells);
  const int64_t rows = query(source, "SELECT COUNT(*) FROM usage_events");
  const uint64_t old_bytes = fs::file_size(source);
  const int64_t cycle_start = billing_cycle_bounds(now, reset_day, date::locate_zone("UTC")).start.unix;
  const int64_t cycle_used = query(
      source,
      fmt::format("SELECT SUM(bytes_sent + bytes_received) FROM usage_events WHERE recorded_at >= {}", cycle_start));
  std::string lost_ids;
  for (int64_t id : lost) lost_ids += (lost_ids.empty() ? "" : ", ") + std::to_string(id);
  const int64_t cycle_lost = query(source, fmt::format("SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM "
                                                       "usage_events WHERE recorded_at >= {} AND id IN ({})",
                                                       cycle_start, lost_ids));
  std::printf(
      "%lld rows (%.1f MiB), %lld in the live cycle (%.2f GB), %zu on the damaged leaf; %d spinning "
      "processes\n",
      (long long)rows, static_cast<double>(old_bytes) / (1 << 20),
      (long long)query(source, fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at >= {}", cycle_start)),
      static_cast<double>(cycle_used) / 1e9, lost.size(), spinners);
  std::fflush(stdout);
  const std::vector<pid_t> spinning = spin(spinners);

  // The plain statement, into a new file of the same schema and indexes.
  double plain_s = 0;
  uint64_t plain_bytes = 0;
  {
    const fs::path plain = root / "plain.db";
    auto db = open_usage_db(plain);
    if (!db) throw std::runtime_error(db.error());
    if (!db->attach(source, "src")) throw std::runtime_error("cannot attach the source");
    const auto t0 = steady_clock::now();
    if (auto st = db->exec("BEGIN; INSERT INTO main.usage_events SELECT * FROM src.usage_events; COMMIT;"); !st)
      throw std::runtime_error(st.error());
    (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    plain_s = seconds(steady_clock::now() - t0);
    *db = Db();
    plain_bytes = db_bytes(plain);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(plain.string() + suffix, ec);
  }
  std::printf("plain INSERT ... SELECT: %.1f s, new file %.1f MiB (%.3f of the old)\n", plain_s,
              static_cast<double>(plain_bytes) / (1 << 20), static_cast<double>(plain_bytes) / old_bytes);
  std::fflush(stdout);

  const pid_t service = ::getpid();
  Helper locks = Helper::start([&](int s, int t) { watch_lock(damaged, service, s, t); });
  int go[2];
  if (::pipe(go) != 0) std::abort();
  Helper commits = Helper::start([&](int s, int t) {
    ::close(go[1]);
    commit_meanwhile(go[0], s, t);
  });
  ::close(go[0]);
  // When the loop's replace reached each step, from the loop's start.
  std::array<std::atomic<double>, 5> step_at{};
  steady_clock::time_point t0;
  set_fresh_db_step_hook(
      [&](FreshDbStep step) { step_at[static_cast<size_t>(step)] = seconds(steady_clock::now() - t0); });
  // When the latest batch wrote its first row: inside its transaction.
  std::atomic<int64_t> batch_row_at{0};
  Carrying::set_batch_hook([&](int64_t rows) {
    if (rows == 1) batch_row_at = steady_ns(steady_clock::now());
    return true;
  });
  std::atomic<bool> sampling{true};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max<uint64_t>(peak, disk_bytes(data));
      std::this_thread::sleep_for(20ms);
    }
  });
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{real_clock(), registry, std::vector<CaptureBackend*>{}});
  ServiceLoop loop(real_clock(), steps);
  ShutdownChannel channel;
  (void)!::write(go[1], "g", 1);
  t0 = steady_clock::now();
  std::thread runner([&] { (void)loop.run(channel); });
  const auto log = [] { return test::read_text(service_log_path()); };
  steady_clock::duration built{}, end{};
  int64_t counted_at_start = -1;
  std::string decision;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const std::string text = log();
    if (built == steady_clock::duration{} && text.find("usage.db cannot be used") != std::string::npos) {
      built = steady_clock::now() - t0;
      counted_at_start = counted(damaged, cycle_start);
    }
    if (decision.empty())
      if (auto at = text.find("Quota Telemetry: used="); at != std::string::npos)
        decision = text.substr(at, text.find('\n', at) - at);
    if (text.find("] Carried ") != std::string::npos) {
      end = steady_clock::now() - t0;
      break;
    }
  }
  ::close(go[1]);
  const Waits waits = commits.finish<Waits>();
  channel.send();
  runner.join();
  sampling = false;
  sampler.join();
  const auto holds = std::make_unique<Holds>(locks.finish<Holds>());
  const double longest_lock_ms = holds->longest_ms;
  Carrying::set_batch_hook({});
  stop(spinning);
  // The service's holds from the last batch with rows on: that batch's (it
  // holds the lock at its first row), then the end's, which drops the sums
  // in a batch of its own: the longest after the first before the end line
  // (a pass's short write may come between).
  const int64_t end_ns = steady_ns(t0 + end);
  double last_rows_ms = -1, end_tx_ms = -1;
  int64_t rows_hold_to = std::numeric_limits<int64_t>::max();
  for (int64_t i = 0; i < holds->count; ++i) {
    const int64_t from = holds->from[static_cast<size_t>(i)], to = holds->to[static_cast<size_t>(i)];
    const double ms = static_cast<double>(to - from) / 1e6;
    if (from <= batch_row_at && to >= batch_row_at) {
      last_rows_ms = ms;
      rows_hold_to = to;
    } else if (from > rows_hold_to && from <= end_ns) {
      end_tx_ms = std::max(end_tx_ms, ms);
    }
  }

  const int64_t carried = query(damaged, "SELECT COUNT(*) FROM usage_events");
  const uint64_t new_bytes = db_bytes(damaged);
  const std::string text = log();
  const size_t line = text.find("] Carried ");
  const double carry_s = seconds(end);
  std::printf("carrying: new file whole at the name after %.1f s, end line after %.1f s:%s\n", seconds(built), carry_s,
              text.substr(line, text.find('\n', line) - line).c_str() + 1);
  std::printf("  %.0f rows/s; %.2f times the plain copy\n", static_cast<double>(carried) / carry_s, carry_s / plain_s);
  std::printf("  new file %.1f MiB: %.3f of the old; peak disk %.1f MiB: %.3f of the old\n",
              static_cast<double>(new_bytes) / (1 << 20), static_cast<double>(new_bytes) / old_bytes,
              static_cast<double>(peak) / (1 << 20), static_cast<double>(peak) / old_bytes);
  const auto at = [&](FreshDbStep step) { return step_at[static_cast<size_t>(step)].load(); };
  std::printf(
      "  the lay-down %.2f s, from %.2f s on; then the damaged file held from other programs' writes for %.3f s (its "
      "log written into it, the exchange)\n",
      at(FreshDbStep::Built) - at(FreshDbStep::Building), at(FreshDbStep::Building),
      at(FreshDbStep::CompanionsMoved) - at(FreshDbStep::Built));
  std::printf(
      "  the desktop's %lld commits waited at most %.0f ms (99%% within %.0f ms); %lld failed (the longest after "
      "%.0f ms%s%s); the write lock was held at most %.0f ms at a time\n",
      (long long)waits.commits, waits.longest_ms, waits.p99_ms, (long long)waits.failed, waits.longest_failed_ms,
      waits.failed ? ": " : "", waits.last_error, longest_lock_ms);
  std::printf(
      "  the last batch with rows held the write lock %.0f ms; the end's transaction (the sums' reckoning and drop) "
      "%.0f ms\n",
      last_rows_ms, end_tx_ms);
  std::printf(
      "  the live cycle as the readers count it: %.3f GB at the exchange, %.3f GB at the end; the file "
      "holds %.3f GB but the leaf's\n",
      static_cast<double>(counted_at_start) / 1e9, static_cast<double>(counted(damaged, cycle_start)) / 1e9,
      static_cast<double>(cycle_used - cycle_lost) / 1e9);
  std::printf("  first decision: %s\n", decision.c_str());
  std::printf("usage rows in the new usage.db: %lld of %lld, %lld short of every row but the leaf's\n",
              (long long)carried, (long long)rows, (long long)(rows - static_cast<int64_t>(lost.size()) - carried));
  return 0;
}

}  // namespace
}  // namespace brolt

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::atoi(argv[1]) : 40;
  const int days = argc > 2 ? std::atoi(argv[2]) : 45;
  const int spinners = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
  return brolt::run(programs, days, spinners);
}
