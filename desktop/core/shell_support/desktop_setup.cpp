#include "desktop/core/shell_support/desktop_setup.h"

#include <iostream>
#include <thread>

#include "desktop/core/downloader/handoff_server.h"
#include "desktop/core/service_control/service_control.h"
#include "desktop/core/shell_support/autostart.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_rollup.h"
#include "desktop/manifest/app_config.h"
#include "platform/autostart.h"

namespace brolt {

Status run_desktop_setup(ShellWindows& windows, const std::vector<std::string>& argv, const DesktopSetup& setup) {
  // 1. Usage database upkeep. Filling the usage roll-up reads the whole table
  // once: do it before the pages' first refresh asks, off this thread.
  run_desktop_start_maintenance();
  std::thread([] { prime_usage_rollup(); }).detach();
  // 2. The brolt:// link handler, at every start; failures are ignored.
  if (setup.register_link_handler) {
    if (auto exe = own_executable_path()) {
      (void)make_link_handler_registry()->register_scheme("brolt", std::string(manifest::kIdentifier), *exe);
    }
  }
  // 3. The tray; a failure ends the start.
  if (setup.build_tray) {
    if (auto s = setup.build_tray(); !s) return s;
  }
  // 4. Autostart on the first launch on this machine.
  {
    auto store = make_autostart_store();
    init_first_launch_autostart(*store, std::cout, std::cerr);
  }
  // 5. Download store and hand-off listener; progress events go to every page.
  if (setup.install_folder_picker) setup.install_folder_picker();
  init_downloader_store(setup.emit_all);
  // 6. The background service, when it is not running.
  if (setup.start_service) desktop_service_control().start_service_standalone();
  // 7. Which window shows.
  windows.choose_start_window(argv);
  return {};
}

}  // namespace brolt
