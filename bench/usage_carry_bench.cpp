// Carrying a big damaged usage.db through the real loop: 45 days of 40
// programs flushed every 15 s (about 10.4 M rows, 1.3 GB with the indexes),
// one leaf of old rows overwritten with random bytes under its intact header
// and cell pointers. The loop (ServiceSteps under ServiceLoop, a pass a
// second) starts on the file set aside; prints the time to its first
// decision and the used figure it read against what the file holds, the
// time to the end line, the rows carried per second, the longest a batch
// held the write lock as another process sees it, and whether every row but
// the leaf's arrived.
//
//   bench_usage_carry [programs, default 40] [days, default 45]
//   BROLT_BENCH_DIR   where the database is made once and kept
//                     (default /tmp/brolt-bench-carry); each run works on a copy
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <date/tz.h>
#include <fmt/format.h>

#include "bench/usage_db_fill.h"
#include "common/billing_cycle.h"
#include "common/service_log.h"
#include "platform/testing/memory_registry.h"
#include "service/decision_engine.h"
#include "service/service_loop.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "service/usage_db_salvage.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kAside = "usage.db.corrupt-20250101T000000Z";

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

// The longest hold of the write lock by anyone, seen from a process of its
// own (F_GETLK on byte 120 of usage.db-shm; a descriptor closed in the
// service's process would drop its locks), sampled every quarter
// millisecond, until `stop_fd` closes; the figure goes back on `tally_fd`.
[[noreturn]] void watch_lock(const fs::path& db, int stop_fd, int tally_fd) {
  const fs::path shm = db.string() + "-shm";
  double longest_ms = 0;
  steady_clock::time_point since;
  bool held = false;
  int fd = -1;
  pollfd pfd{stop_fd, POLLIN, 0};
  while (::poll(&pfd, 1, 0) == 0) {
    if (fd < 0) fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
    bool now_held = false;
    if (fd >= 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 120;
      fl.l_len = 1;
      now_held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    const auto now = steady_clock::now();
    if (now_held && !held) since = now;
    if (!now_held && held) longest_ms = std::max(longest_ms, duration<double, std::milli>(now - since).count());
    held = now_held;
    std::this_thread::sleep_for(250us);
  }
  (void)!::write(tally_fd, &longest_ms, sizeof longest_ms);
  ::_exit(0);
}

int run(int programs, int days) {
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
  // A cycle that renews 20 days ago: the live one, the one before and older rows.
  const unsigned reset_day =
      static_cast<unsigned>(date::year_month_day{date::sys_days{date::days{(now - 20 * 86400) / 86400}}}.day());
  test::write_text(data / "config.json", fmt::format(R"({{"quota_bytes":1099511627776,"reset_day":{}}})", reset_day));

  const fs::path aside = data / kAside;
  fs::copy_file(source, aside);
  const auto lost = test::damage_table_page(aside, "usage_events", 0.02, test::PageDamage::RandomCells);
  const int64_t rows = query(source, "SELECT COUNT(*) FROM usage_events");
  const int64_t cycle_start = billing_cycle_bounds(now, reset_day, date::locate_zone("UTC")).start.unix;
  const int64_t cycle_used = query(
      source,
      fmt::format("SELECT SUM(bytes_sent + bytes_received) FROM usage_events WHERE recorded_at >= {}", cycle_start));
  {
    auto fresh = open_usage_db(usage_db_fixed_path());
    if (!fresh || !record_set_aside(*fresh, kAside, now)) throw std::runtime_error("no new usage.db");
  }
  std::printf(
      "%lld rows, %lld in the live cycle (%.2f GB), %zu on the damaged leaf\n", (long long)rows,
      (long long)query(source, fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at >= {}", cycle_start)),
      static_cast<double>(cycle_used) / 1e9, lost.size());

  int stop[2], tally[2];
  if (::pipe(stop) != 0 || ::pipe(tally) != 0) return 1;
  const pid_t watcher = ::fork();
  if (watcher == 0) {
    ::close(stop[1]);
    ::close(tally[0]);
    watch_lock(usage_db_fixed_path(), stop[0], tally[1]);
  }
  ::close(stop[0]);
  ::close(tally[1]);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{real_clock(), registry, std::vector<CaptureBackend*>{}});
  ServiceLoop loop(real_clock(), steps);
  ShutdownChannel channel;
  const auto t0 = steady_clock::now();
  std::thread runner([&] { (void)loop.run(channel); });
  const auto log = [] { return test::read_text(service_log_path()); };
  steady_clock::duration first{}, end{};
  std::string decision;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    const std::string text = log();
    if (first == steady_clock::duration{}) {
      if (auto at = text.find("Quota Telemetry: used="); at != std::string::npos) {
        first = steady_clock::now() - t0;
        decision = text.substr(at, text.find('\n', at) - at);
      }
    }
    if (text.find("] Carried ") != std::string::npos) {
      end = steady_clock::now() - t0;
      break;
    }
  }
  channel.send();
  runner.join();
  ::close(stop[1]);
  double longest_lock_ms = 0;
  (void)!::read(tally[0], &longest_lock_ms, sizeof longest_lock_ms);
  ::waitpid(watcher, nullptr, 0);

  const int64_t carried = query(usage_db_fixed_path(), "SELECT COUNT(*) FROM usage_events");
  const std::string text = log();
  const size_t line = text.find("] Carried ");
  std::printf("first decision after %.2f s: %s\n", duration<double>(first).count(), decision.c_str());
  std::printf("  the live cycle holds %s\n", format_bytes(static_cast<uint64_t>(cycle_used)).c_str());
  std::printf("end line after %.1f s:%s\n", duration<double>(end).count(),
              text.substr(line, text.find('\n', line) - line).c_str() + 1);
  std::printf("%.0f rows/s from the first decision to the end line; longest write lock %.0f ms\n",
              static_cast<double>(carried) / duration<double>(end - first).count(), longest_lock_ms);
  std::printf("usage rows in the new usage.db: %lld of %lld, %lld short of every row but the leaf's\n",
              (long long)carried, (long long)rows, (long long)(rows - static_cast<int64_t>(lost.size()) - carried));
  return 0;
}

}  // namespace
}  // namespace brolt

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::atoi(argv[1]) : 40;
  const int days = argc > 2 ? std::atoi(argv[2]) : 45;
  return brolt::run(programs, days);
}
