#include "desktop/core/usage/start_maintenance.h"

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

std::mutex g_mu;
std::condition_variable g_done;
bool g_running = false;

}  // namespace

void run_desktop_start_maintenance(Clock& clock) {
  Config c = read_config();
  uint32_t day = cycle_day_for(c.broadband_mode, c.smart_reset_day, c.reset_day);
  // The service's pass: a date far ahead of its last one is not believed
  // here either, and a clock outside the dates kept deletes nothing.
  usage_db_maintenance([&](Db& db) -> std::optional<int64_t> {
    auto pass = record_retention_pass(db, clock, day);
    return pass ? std::optional(pass->cutoff) : std::nullopt;
  });
}

void start_desktop_maintenance_in_background() {
  {
    std::lock_guard lock(g_mu);
    g_running = true;
  }
  std::thread([] {
    run_desktop_start_maintenance(real_clock());
    {
      std::lock_guard lock(g_mu);
      g_running = false;
    }
    g_done.notify_all();
    prime_usage_rollup();
  }).detach();
}

void wait_for_start_maintenance() {
  std::unique_lock lock(g_mu);
  g_done.wait(lock, [] { return !g_running; });
}

}  // namespace brolt
