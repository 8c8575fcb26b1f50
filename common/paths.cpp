/*
 * Works out where the programs keep their files and folders. A folder function tries its setting
 * first, then environment variables, then a built-in default, and most file paths append a name to
 * such a folder, so moving the folder moves them too. Nothing is stored here: each call looks
 * again, so a change of the environment between two calls can give two different paths. The XDG
 * clean-up is the one function that changes the environment.
 */
#include "common/paths.h"
#include "common/settings_table.h"

#include <unistd.h>

#include <cstdlib>

#include "common/text.h"

namespace brolt {

// A variable set to nothing comes back as an empty string, not as nullopt, so callers that need a
// folder test for empty themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

namespace {

// The XDG rule: a folder named by a relative path is ignored, and so is one
// this program cannot name (not valid UTF-8).
bool usable_xdg_folder(const std::string& v) { return valid_utf8(v) && fs::path(v).is_absolute(); }

}  // namespace

// An empty value is not an absolute path and so gives nullopt; callers need no test of their own
// for it.
std::optional<fs::path> xdg_base_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !usable_xdg_folder(v)) return std::nullopt;
  return fs::path(v);
}

void drop_ignored_xdg_values() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
    if (std::getenv(name) && !xdg_base_dir(name)) ::unsetenv(name);
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    const std::string value(v);
    std::string kept;
    // Each pass takes one entry and steps over its colon; `at` ends at size + 1, which stops the
    // loop. "/a:b::/c" becomes "/a:/c", as "b" is relative and the third entry is empty.
    for (size_t at = 0; at <= value.size();) {
      size_t end = value.find(':', at);
      if (end == std::string::npos) end = value.size();
      const std::string entry = value.substr(at, end - at);
      if (usable_xdg_folder(entry)) kept += (kept.empty() ? "" : ":") + entry;
      at = end + 1;
    }
    // With no usable entry left the variable is removed rather than set empty, so readers see it
    // as unset.
    if (kept.empty())
      ::unsetenv(name);
    else if (kept != value)
      ::setenv(name, kept.c_str(), 1);
  }
}

fs::path data_dir() {
  if (auto v = setting_value(Setting::DataDir)) return fs::path(*v);
  if (auto v = env_text("ProgramData"); v && !v->empty()) return fs::path(*v) / "Brolt";
  return default_data_dir();
}

fs::path default_data_dir() { return "/var/lib/brolt"; }

// Passes over Setting::DbPath but still follows data_dir(), so a moved data folder takes this
// database along.
fs::path usage_db_fixed_path() { return data_dir() / "usage.db"; }

fs::path usage_db_path() {
  if (auto v = setting_value(Setting::DbPath)) return fs::path(*v);
  return usage_db_fixed_path();
}

fs::path config_path() { return data_dir() / "config.json"; }
fs::path service_log_path() { return data_dir() / "service.log"; }
fs::path service_runtime_dir() {
  if (auto v = setting_value(Setting::RuntimeDir)) return fs::path(*v);
  // systemd joins several folders with colons when a unit names more than one; such a value is no
  // single path and is passed over.
  if (auto v = env_text("RUNTIME_DIRECTORY"); v && !v->empty() && v->find(':') == std::string::npos)
    return fs::path(*v);
  // Root is settled before XDG_RUNTIME_DIR is read, so a root process that inherited a user's
  // environment still uses /run.
  if (::geteuid() == 0) return fs::path("/run") / kServiceFolderName;
  if (auto v = xdg_base_dir("XDG_RUNTIME_DIR")) return *v / "brolt-service";
  // The user id in the name keeps users apart in the shared temporary folder.
  return fs::temp_directory_path() / ("brolt-service-" + std::to_string(::geteuid()));
}

// Same order as service_runtime_dir(), with one more step through HOME before the temporary
// folder, which may not survive a reboot.
fs::path service_state_dir() {
  if (auto v = setting_value(Setting::StateDir)) return fs::path(*v);
  if (auto v = env_text("STATE_DIRECTORY"); v && !v->empty() && v->find(':') == std::string::npos) return fs::path(*v);
  if (::geteuid() == 0) return fs::path("/var/lib") / kServiceFolderName;
  if (auto v = xdg_base_dir("XDG_STATE_HOME")) return *v / "brolt-service";
  if (auto v = env_text("HOME"); v && !v->empty()) return fs::path(*v) / ".local/state/brolt-service";
  return fs::temp_directory_path() / ("brolt-service-state-" + std::to_string(::geteuid()));
}

fs::path pending_usage_path() { return service_state_dir() / "pending_usage"; }

fs::path service_lock_path() { return service_runtime_dir() / "service.lock"; }
fs::path registry_lock_path() { return service_runtime_dir() / "registry.lock"; }

fs::path device_id_path() {
  if (auto v = setting_value(Setting::DeviceIdPath)) return fs::path(*v);
  return data_dir() / "device_id";
}

fs::path updates_dir() { return data_dir() / "updates"; }
fs::path registry_store_path() { return data_dir() / "registry.json"; }
fs::path turbo_apps_path() { return data_dir() / "turbo_apps.json"; }
fs::path autostart_marker_path() { return data_dir() / ".autostart_initialized"; }
fs::path optimizer_snapshot_path() { return data_dir() / "optimizer_snapshot.json"; }

fs::path user_data_dir() {
  if (auto v = xdg_base_dir("XDG_DATA_HOME")) return *v / "brolt";
  if (auto v = env_text("HOME"); v && !v->empty()) return fs::path(*v) / ".local/share/brolt";
  return fs::temp_directory_path() / "brolt-user";
}

fs::path user_auth_path() {
  if (auto v = setting_value(Setting::UserAuthPath)) return fs::path(*v);
  return user_data_dir() / "auth.json";
}

fs::path downloader_db_path() { return user_data_dir() / "brolt.db"; }
// Same file name as downloader_db_path() but in the machine's data folder, so the two must not be
// mixed up.
fs::path machine_downloader_db_path() { return data_dir() / "brolt.db"; }
fs::path handoff_port_path() { return user_data_dir() / "handoff_port.json"; }
fs::path usage_rollup_cache_path() { return user_data_dir() / "usage_rollup.cache"; }

fs::path install_dir() { return fs::path(setting_text(Setting::InstallDir)); }

fs::path hosts_file_path() { return setting_text(Setting::HostsFile); }
fs::path localtime_path() { return setting_text(Setting::LocaltimeFile); }
// Derived from the zone file's folder: /etc/localtime gives /etc/timezone, and a zone file set
// elsewhere looks for the name beside itself.
fs::path timezone_name_path() { return localtime_path().parent_path() / "timezone"; }
fs::path systemd_unit_dir() { return setting_text(Setting::SystemdUnitDir); }
fs::path installer_staging_dir() { return setting_text(Setting::InstallerDir); }

// Reads the installer setting's default, not its current value, so an override never adds a folder
// to this list. The parent is taken because the staging folder sits inside the cache folder that
// is to go as a whole.
std::vector<fs::path> root_service_folders() {
  return {default_data_dir(), fs::path(setting_info(Setting::InstallerDir).default_value).parent_path(),
          fs::path("/run") / kServiceFolderName, fs::path("/var/lib") / kServiceFolderName};
}

}  // namespace brolt
