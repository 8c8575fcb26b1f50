// How soon damage only a reader meets reaches the running service: one leaf
// of usage_events goes bad under brolt-service once its usage sums are built,
// the desktop's totals fail on it and leave the mark, and the service's next
// pass begins its round over the whole file. Times from the desktop's failing
// read to the round's line and to the set-aside line, for a leaf of the
// previous cycle and one of the live cycle; the reference is the same damage
// set aside by a start of the service (a restart), in the same run. Also what
// a round costs on the sound file (a planted mark).
//
//   bench_damage_mark [rows ...]     default: 350000 3000000
//   BROLT_BENCH_DIR    where the files are made once and kept
//                      (default /tmp/brolt-bench-scale)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/usage_db_fill.h"
#include "common/files.h"
#include "common/local_zone.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/network_usage.h"
#include "service/usage_db_recheck.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Sun 2025-06-15 15:06:40 UTC; the cycle renews on the 1st. The rows span
// the last 45 days, which the retention keeps whole.
constexpr int64_t kNow = 1'750'000'000;
constexpr int64_t kSpan = 45 * 86400;

constexpr const char* kMarkedRound = "A reader met damage in usage.db: the service checks the whole file now.";
constexpr const char* kNothingFound = "usage.db was read whole after a reader's mark: no damage found.";
constexpr const char* kSetAside = "usage.db cannot be used (";

fs::path bench_dir() {
  if (const char* p = std::getenv("BROLT_BENCH_DIR")) return p;
  return "/tmp/brolt-bench-scale";
}

fs::path whole_file(int64_t rows) {
  return bench::make_usage_db(bench_dir() / fmt::format("damage-mark-{}", rows) / "whole.db",
                              [rows](Stmt& insert, Db&) -> long long {
                                for (int64_t i = 0; i < rows; ++i) {
                                  insert.reset();
                                  insert.bind_all(fmt::format("program_{:03}.exe", i % 200), int64_t{1000} + i % 977,
                                                  int64_t{50'000} + i % 9973, kNow - kSpan + i * kSpan / (rows - 1));
                                  if (!insert.run()) throw std::runtime_error("cannot fill the usage.db");
                                }
                                return rows;
                              });
}

std::string log_text() { return read_file(service_log_path()).value_or(""); }

// Seconds from `from` until the log holds `what`; negative when it never
// came within `most`.
double until_logged(const std::string& what, Steady::time_point from, std::chrono::seconds most) {
  while (log_text().find(what) == std::string::npos) {
    if (Steady::now() - from > most) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::duration<double>(Steady::now() - from).count();
}

struct Run {
  test::DataDirFixture data;
  std::unique_ptr<test::ChildProcess> service;

  explicit Run(const fs::path& whole) {
    fs::create_directories(data_dir());
    test::write_text(data_dir() / "config.json",
                     R"({"quota_bytes":107374182400,"reset_day":1,"quota_setup_completed":true})");
    fs::copy_file(whole, usage_db_fixed_path());
  }
  void start() {
    auto env = test::wall_clock_at(kNow);
    env.insert(env.end(), {{"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", ""}});
    service = std::make_unique<test::ChildProcess>(std::vector<std::string>{BROLT_SERVICE_BIN, "standalone"}, env,
                                                   data.dir());
  }
  ~Run() {
    if (service) {
      service->signal(SIGTERM);
      (void)service->wait(120s);
    }
  }
};

void measure(int64_t rows) {
  const fs::path whole = whole_file(rows);
  std::printf("\n%lld rows, %.0f MiB\n", static_cast<long long>(rows),
              static_cast<double>(fs::file_size(whole)) / (1 << 20));
  struct Place {
    const char* name;
    double leaf;
  };
  for (const Place place : {Place{"a leaf of the previous cycle", 0.3}, Place{"a leaf of the live cycle", 0.95}}) {
    std::printf(" %s\n", place.name);
    {
      Run run(whole);
      run.start();
      if (until_logged("[RETENTION] Pruned", Steady::now(), 600s) < 0) {
        std::printf("  the service did not start\n");
        return;
      }
      // A round on the sound file builds the sums anew: they are built once
      // it is over, and the next mark waits out the gap after it.
      const auto planted = Steady::now();
      test::write_text(fs::path(usage_db_fixed_path().string() + kDamageMarkSuffix), "");
      const double sound = until_logged(kNothingFound, planted, 600s);
      std::printf("  %-58s %8.2f s\n", "a round on the sound file, from the planted mark", sound);
      std::this_thread::sleep_for(kMarkedRoundGap + 2s);

      (void)test::damage_table_page(usage_db_fixed_path(), "usage_events", place.leaf, test::PageDamage::Zeroed);
      auto system = make_system_network_usage();
      const auto read_from = Steady::now();
      auto totals = plan_usage_totals(read_config(), *system, kNow, local_zone(), std::nullopt);
      const auto failed = Steady::now();
      if (totals) {
        std::printf("  the desktop's totals read past the damage\n");
        continue;
      }
      std::printf("  %-58s %8.2f s\n", "the desktop's failing read",
                  std::chrono::duration<double>(failed - read_from).count());
      std::printf("  %-58s %8.2f s\n", "from its end to the round's line", until_logged(kMarkedRound, failed, 600s));
      std::printf("  %-58s %8.2f s\n", "from its end to the set-aside line", until_logged(kSetAside, failed, 600s));
      std::printf("  %-58s %8.2f s\n", "from its end to the carrying's end", until_logged("Carried ", failed, 1200s));
    }
    {
      // The reference: the same damage in a file the service starts on.
      Run run(whole);
      (void)test::damage_table_page(usage_db_fixed_path(), "usage_events", place.leaf, test::PageDamage::Zeroed);
      const auto started = Steady::now();
      run.start();
      std::printf("  %-58s %8.2f s\n", "reference: from a start to the set-aside line",
                  until_logged(kSetAside, started, 600s));
    }
  }
}

}  // namespace
}  // namespace brolt

int main(int argc, char** argv) {
  brolt::set_service_log_echo(false);
  std::vector<int64_t> rows;
  for (int i = 1; i < argc; ++i) rows.push_back(std::atoll(argv[i]));
  if (rows.empty()) rows = {350'000, 3'000'000};
  for (int64_t n : rows) brolt::measure(n);
  return 0;
}
