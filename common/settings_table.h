// Every BROLT_* environment setting the two programs read: its name, its
// default and what it changes. Code reads a setting only through
// setting_value(), and the README's settings list is checked against the table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brolt {

enum class Setting {
  DataDir,
  DbPath,
  DeviceIdPath,
  UserAuthPath,
  DataGroup,
  RuntimeDir,
  StateDir,
  InstallDir,
  InstallerDir,
  SystemdUnitDir,
  HostsFile,
  LocaltimeFile,
  BackendUrl,
  BackendAnonKey,
  ReleaseManifestUrl,
  ReleasePubkey,
  ReleaseCaFile,
  SpeedTestUrl,
  SpeedTestFallbackUrl,
  OutageProbeUrls,
  EolUrl,
  RouteProbeAddress,
  WarpCli,
  NetopsHelper,
  MtuProbeAddress,
  HandoffExtensionId,
  InstalledAppsUrl,
  ShieldApiUrl,
  ShieldProbeHosts,
  ShieldProbeCaFile,
  ShieldSourceDir,
  HostBackendPrimary,
  HostBackendSecond,
  HostBackendProject,
  HostGeocoder,
  HostIpEcho,
  HostTileDomain,
  HostTileHost,
  HostBoundaries,
  HostRawCode,
  HostStaticPages,
  HostMapAsset,
  HostCloud,
  HostDohPrimary,
  HostDohFiltering,
  HostDohSecond,
  HostDohThird,
  MakerSiteUrl,
  BoundariesUrl,
  MapTilesUrl,
  MapDarkStyleUrl,
  MapDarkSpriteUrl,
  MapSatelliteUrl,
  RegionPingUrl,
  DohResolverUrl,
  DnsProbeName,
};

struct SettingInfo {
  Setting id;
  std::string_view name;
  // Used when the variable is unset or empty; empty when the default is worked
  // out by the code that reads the setting (the description says how).
  std::string_view default_value;
  std::string_view changes;
};

std::span<const SettingInfo> settings_table();
const SettingInfo& setting_info(Setting id);

// The variable's value when set, not empty and valid UTF-8, else the table's
// default; nullopt when neither gives a value.
std::optional<std::string> setting_value(Setting id);

// setting_value() for a setting the table gives a default: never empty for
// those; empty for a setting without a default that is not set.
std::string setting_text(Setting id);

}  // namespace brolt
