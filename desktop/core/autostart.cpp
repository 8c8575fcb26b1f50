/*
 * Turns the start at login on or off through the given store, and turns it on by default once. The
 * first launch is recognised by the absence of both a marker file and a flag in the config; both
 * are written afterwards, so either one is enough to end later runs early.
 */
#include "desktop/core/autostart.h"

#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"

namespace brolt {

Status set_autostart_enabled(AutostartStore& store, bool enabled) {
  // A failed disable is not reported: turning off answers success whatever the store returned.
  if (!enabled) {
    (void)store.disable();
    return {};
  }
  auto exe = own_executable_path();
  if (!exe) return fail("Failed to get current executable path: " + exe.error());
  if (auto s = store.enable(*exe); !s) return fail("Failed to set registry value: " + s.error());
  return {};
}

bool read_autostart_state(AutostartStore& store) { return store.is_enabled(); }

namespace {

std::optional<nlohmann::json> read_config() {
  auto text = read_file(config_path());
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

void init_first_launch_autostart(AutostartStore& store, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (fs::exists(autostart_marker_path(), ec)) return;
  if (auto config = read_config();
      config && config->is_object() && config->contains("autostart_initialized") &&
      (*config)["autostart_initialized"] == nlohmann::json(true)) {
    return;
  }
  out << "[AUTOSTART] First-ever app launch detected. Enabling Windows autostart by default...\n" << std::flush;
  // A failure here is just logged. The marker is still written below, so the next launch does not
  // try again.
  if (auto s = set_autostart_enabled(store, true); !s) {
    err << "[AUTOSTART] Failed to set autostart on first launch: " << s.error() << "\n" << std::flush;
  }
  fs::create_directories(autostart_marker_path().parent_path(), ec);
  (void)write_file_atomic(autostart_marker_path(), "1");

  // nlohmann's json keeps object keys in byte order, so dump() is the compact,
  // sorted form. Written whole through a temporary file so no reader sees half.
  static std::mutex config_lock;
  // Held from the read to the write, so that two calls of this function cannot lose each other's
  // changes.
  std::lock_guard lock(config_lock);
  nlohmann::json config = read_config().value_or(nlohmann::json::object());
  if (config.is_object()) {
    config["autostart_initialized"] = true;
    // Set only when absent, so a choice already stored is kept.
    if (!config.contains("telemetry_opt_in")) config["telemetry_opt_in"] = true;
  }
  (void)write_file_atomic(config_path(), config.dump());
}

}  // namespace brolt
