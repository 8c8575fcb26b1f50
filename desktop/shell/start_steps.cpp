#include "desktop/shell/start_steps.h"

#include "desktop/core/handoff_server.h"
#include "desktop/core/start_maintenance.h"

namespace brolt {

void run_usage_db_upkeep() { run_desktop_start_maintenance(); }

void start_download_store(std::function<void(const std::string&, const std::string&)> sink) {
  init_downloader_store(std::move(sink));
}

}  // namespace brolt
