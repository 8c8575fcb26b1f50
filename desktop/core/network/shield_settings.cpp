/*
 * Resolves the add-on's address, folders and probe hosts from settings and the environment, with
 * the values looked up again at each call.
 */
#include "desktop/core/network/shield_settings.h"
#include "common/settings_table.h"

#include <cstdlib>

#include "common/text.h"
#include "platform/process_runner.h"

namespace brolt {
namespace {

// XDG's rule for its base folders, with a value that is no text an error.
Result<std::optional<fs::path>> xdg_base(const char* name) {
  const char* raw = std::getenv(name);
  // Checked on the raw value before xdg_base_dir interprets it, so the error can show the
  // offending text.
  if (raw && !valid_utf8(raw)) return fail("environment variable was not valid unicode: " + utf8_lossy(raw));
  return xdg_base_dir(name);
}

}  // namespace

std::string shield_api_base() {
  // Trailing slashes go, so a path such as "/status" can follow directly.
  std::string base = setting_text(Setting::ShieldApiUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<std::string> shield_probe_hosts() {
  std::vector<std::string> defaults{"www.roblox.com", "tr.rbxcdn.com", "setup.rbxcdn.com", "discord.com"};
  auto v = setting_value(Setting::ShieldProbeHosts);
  if (!v) return defaults;
  auto hosts = split_at_white_space_and(*v, ",");
  // Targets are matched to services by position, so a list of three or five hosts is dropped whole
  // and not mixed with the defaults.
  return hosts.size() == defaults.size() ? hosts : defaults;
}

std::string shield_probe_ca_file() { return setting_text(Setting::ShieldProbeCaFile); }

fs::path shield_source_dir() {
  if (auto v = setting_value(Setting::ShieldSourceDir)) return *v;
  return install_dir() / "addons" / "shield";
}

Result<fs::path> shield_addon_folder() {
  auto data_home = xdg_base("XDG_DATA_HOME");
  if (!data_home) return fail(data_home.error());
  fs::path base;
  // The outer result tells of an unreadable value, the inner optional of an absent one. HOME is
  // consulted only in the second case, so a bad HOME does no harm while XDG_DATA_HOME is usable.
  if (const std::optional<fs::path>& dir = *data_home) {
    base = *dir;
  } else {
    auto home = xdg_base("HOME");
    if (!home) return fail(home.error());
    const std::optional<fs::path>& home_dir = *home;
    if (!home_dir) return fail("environment variable not found");
    base = *home_dir / ".local" / "share";
  }
  return base / "brolt" / "addons" / "shield";
}

}  // namespace brolt
