#include "desktop/shell/start_steps.h"

#include "desktop/core/downloader/handoff_server.h"
#include "desktop/core/service_control/service_control.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_rollup.h"

#include <thread>

namespace brolt {

void run_usage_db_upkeep() {
  run_desktop_start_maintenance();
  // Filling the usage roll-up reads the whole table once: do it before the
  // pages' first refresh asks, off the UI thread.
  std::thread([] { prime_usage_rollup(); }).detach();
}

void start_download_store(std::function<void(const std::string&, const std::string&)> sink) {
  init_downloader_store(std::move(sink));
}

void start_service_if_stopped() { desktop_service_control().start_service_standalone(); }

}  // namespace brolt
