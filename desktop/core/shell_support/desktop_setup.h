// The desktop's start-up set-up, in order. The Qt program and the dispatch
// harness both run it, so a page test meets the program as it starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/core/shell_support/shell_windows.h"

namespace brolt {

struct DesktopSetup {
  // Posts an event to every page (download progress).
  std::function<void(const std::string& event, const std::string& payload_json)> emit_all;
  // The toolkit's tray; a failure ends the start. Empty: no tray.
  std::function<Status()> build_tray;
  // Installs the toolkit's folder picker before the download store opens.
  std::function<void()> install_folder_picker;
  // Register the brolt:// link handler; start the background service when
  // none runs. Both reach outside the program: a test harness turns them off.
  bool register_link_handler = true;
  bool start_service = true;
};

// 1. usage database upkeep, 2. the link handler, 3. the tray, 4. first-launch
// autostart, 5. the download store and hand-off listener, 6. the service,
// 7. the start window.
Status run_desktop_setup(ShellWindows& windows, const std::vector<std::string>& argv, const DesktopSetup& setup);

}  // namespace brolt
