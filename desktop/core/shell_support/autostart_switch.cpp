/*
 * Switches starting at logon on or off through the store, and switches it on once at the first
 * launch. The first launch is recorded twice, by a marker file and by a flag in config.json, and
 * either one is enough to skip it later.
 */
#include "desktop/core/shell_support/autostart_switch.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"
#include "common/safe_folder.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt {

Status set_autostart_enabled(AutostartStore& store, bool enabled) {
  if (!enabled) {
    (void)store.disable();
    return {};
  }
  // The path is looked up only for enabling; switching off does not depend on it.
  auto exe = own_executable_path();
  if (!exe) return fail("Failed to get current executable path: " + exe.error());
  if (auto s = store.enable(*exe); !s) return fail("Failed to set registry value: " + s.error());
  return {};
}

bool read_autostart_state(AutostartStore& store) { return store.is_enabled(); }

void init_first_launch_autostart(AutostartStore& store, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (fs::exists(autostart_marker_path(), ec)) return;
  // An absent flag does not equal true, so it counts as a first launch.
  if (read_config_settings().flag(ConfigKey::AutostartInitialized) == true) return;
  out << "[AUTOSTART] First-ever app launch detected. Enabling Windows autostart by default...\n" << std::flush;
  if (auto s = set_autostart_enabled(store, true); !s) {
    // A failure is only reported: the marker and flag are still written below, so later launches
    // do not try again.
    err << "[AUTOSTART] Failed to set autostart on first launch: " << s.error() << "\n" << std::flush;
  }
  (void)open_safe_folder(autostart_marker_path().parent_path(), /*make_missing=*/true);
  (void)write_file_atomic(autostart_marker_path(), "1");

  // Through the one edit cycle of config.json (atomic, serialised); a value
  // that is not an object is written back unchanged.
  ConfigEdit edit;
  edit.form = ConfigForm::Compact;
  edit.change = [](nlohmann::json& doc, bool) {
    if (doc.is_object()) {
      doc["autostart_initialized"] = true;
      // A choice already stored stays, so false is not turned back to true; a missing config.json
      // starts as {} and gets both members.
      if (!doc.contains("telemetry_opt_in")) doc["telemetry_opt_in"] = true;
    }
    return true;
  };
  (void)edit_config_file(edit);
}

}  // namespace brolt
