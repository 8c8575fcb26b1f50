#include "desktop/core/usage/start_maintenance.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/usage_retention.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_rollup.h"

namespace brolt {
namespace {

// The background start: the upkeep the usage commands wait for, then the
// trim's batches, which a program on its way out stops between two.
struct StartMaintenance {
  std::mutex mu;
  std::condition_variable changed;
  bool upkeep_running = false;
  bool trim_running = false;
  std::atomic<bool> stop{false};

  ~StartMaintenance() {
    // The program ends: a statement under way ends too.
    stop_db_statements();
    stop.store(true);
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return !trim_running; });
  }
};

StartMaintenance g_start;

std::optional<RetentionRun> start_upkeep(Clock& clock) {
  Config c = read_config();
  uint32_t day = cycle_day_for(c.broadband_mode, c.smart_reset_day, c.reset_day);
  // The service's pass: a date it would not believe is not believed here
  // either, and a clock outside the dates kept deletes nothing.
  return usage_db_upkeep([&](Db& db) -> std::optional<int64_t> {
    auto pass = record_retention_pass(db, clock, day);
    return pass ? std::optional(pass->cutoff) : std::nullopt;
  });
}

}  // namespace

void run_desktop_start_maintenance(Clock& clock) {
  if (auto run = start_upkeep(clock)) usage_db_trim(*run, clock, &g_start.stop);
}

void start_desktop_maintenance_in_background() {
  {
    std::lock_guard lock(g_start.mu);
    g_start.upkeep_running = true;
    g_start.trim_running = true;
  }
  std::thread([] {
    auto run = start_upkeep(real_clock());
    {
      std::lock_guard lock(g_start.mu);
      g_start.upkeep_running = false;
    }
    g_start.changed.notify_all();
    prime_usage_rollup();
    if (run) usage_db_trim(*run, real_clock(), &g_start.stop);
    {
      std::lock_guard lock(g_start.mu);
      g_start.trim_running = false;
    }
    g_start.changed.notify_all();
  }).detach();
}

void wait_for_start_maintenance() {
  std::unique_lock lock(g_start.mu);
  g_start.changed.wait(lock, [] { return !g_start.upkeep_running; });
}

}  // namespace brolt
