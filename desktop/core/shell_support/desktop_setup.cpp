#include "desktop/core/shell_support/desktop_setup.h"

#include <iostream>

#include "desktop/core/downloader/handoff_server.h"
#include "desktop/core/service_control/service_control.h"
#include "desktop/core/shell_support/autostart_switch.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/manifest/app_config.h"
#include "platform/autostart.h"

namespace brolt {

Status run_desktop_setup(ShellWindows& windows, const std::vector<std::string>& argv, const DesktopSetup& setup) {
  // 1. Usage database upkeep, then the usage roll-up for the pages' first
  // refresh, off this thread: the usage commands wait for the upkeep, the
  // windows do not.
  start_desktop_maintenance_in_background();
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
