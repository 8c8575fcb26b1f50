// Every fixed path of both programs has one function here. Tests point them
// at a temporary folder through BROLT_DATA_DIR (and XDG_DATA_HOME).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brolt {

namespace fs = std::filesystem;

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// An XDG base folder (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME,
// XDG_RUNTIME_DIR): the variable's value when it is set, valid UTF-8 and an
// absolute path. The XDG rules ignore a relative value, as if it were unset.
std::optional<fs::path> xdg_base_dir(const char* name);
// Makes the environment say what the rule above reads from it, for the
// libraries that read it themselves: unsets the base folders (those above
// and XDG_CACHE_HOME) that it ignores, and drops the entries it would ignore
// from the lists XDG_DATA_DIRS and XDG_CONFIG_DIRS. Call it before any
// thread starts.
void drop_ignored_xdg_values();

// $BROLT_DATA_DIR, else $ProgramData/Brolt, else /var/lib/brolt.
fs::path data_dir();
fs::path default_data_dir();     // /var/lib/brolt
fs::path usage_db_fixed_path();  // the loop's database, never overridden
fs::path usage_db_path();        // BROLT_DB_PATH when set, else the fixed path
fs::path config_path();
fs::path service_log_path();
// Root-only runtime folder of the service (the lock of its single loop and
// of the registry store): $BROLT_RUNTIME_DIR, else systemd's
// $RUNTIME_DIRECTORY, else /run/brolt-service for root and
// $XDG_RUNTIME_DIR/brolt-service (or /tmp/brolt-service-<uid>) for others.
fs::path service_runtime_dir();
// Root-only folder of the service for what outlives a restart: $BROLT_STATE_DIR,
// else systemd's $STATE_DIRECTORY, else /var/lib/brolt-service for root and
// $XDG_STATE_HOME/brolt-service (or ~/.local/state/brolt-service) for others.
fs::path service_state_dir();
// Usage the last stop could not write to usage.db, merged at the next start.
fs::path pending_usage_path();
fs::path service_lock_path();
fs::path registry_lock_path();
fs::path device_id_path();  // BROLT_DEVICE_ID_PATH when set
fs::path updates_dir();
fs::path registry_store_path();
fs::path turbo_apps_path();
fs::path autostart_marker_path();    // written once, on the first launch
fs::path optimizer_snapshot_path();  // the network optimizer's restore point

// The per-user folder: $XDG_DATA_HOME/brolt, else ~/.local/share/brolt.
fs::path user_data_dir();
fs::path user_auth_path();  // BROLT_USER_AUTH_PATH when set

// The downloader's own database (desktop only, in the per-user folder), where
// it was kept for every account before (read once, to import), and the
// hand-off port file the browser extension reads (per-user).
fs::path downloader_db_path();
fs::path machine_downloader_db_path();
fs::path handoff_port_path();        // in the per-user folder
fs::path usage_rollup_cache_path();  // in the per-user folder

// Where the installed programs live: $BROLT_INSTALL_DIR, else /usr/lib/brolt (where the package puts them).
fs::path install_dir();

// System files the service's verbs touch: $BROLT_HOSTS_FILE else /etc/hosts;
// $BROLT_SYSTEMD_UNIT_DIR else /etc/systemd/system; the root-only folder an
// update runs from, $BROLT_INSTALLER_DIR else /var/cache/brolt-service/installer.
fs::path hosts_file_path();
// The machine's time zone (see local_zone()): $BROLT_LOCALTIME_FILE else /etc/localtime.
fs::path localtime_path();
// The zone's name when localtime_path() is a copy: "timezone" beside it
// (/etc/timezone), so another zone file brings its own.
fs::path timezone_name_path();
fs::path systemd_unit_dir();
fs::path installer_staging_dir();

// The name of the service's root-only runtime and state folders under /run
// and /var/lib, which are also its unit's RuntimeDirectory= and StateDirectory=.
inline constexpr const char* kServiceFolderName = "brolt-service";

// Every folder the service makes as root where no setting moves it: the data
// folder, the cache a staged update runs from, and the runtime and state
// folders. Purging the package removes them all.
std::vector<fs::path> root_service_folders();

}  // namespace brolt
