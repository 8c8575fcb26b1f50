/*
 * Resolves a setting to its text by looking up a row in a fixed table and letting the process
 * environment override that row's default. The enum value is the row's index, so a lookup is one
 * array access, and a compile-time check ties the order of the rows to the order of the enum.
 * Control runs from setting_text through setting_value to setting_info and ends at the table.
 * Nothing is cached or written here: each lookup reads the environment again, so there is no
 * set-up call to make first and a changed variable shows at the next lookup.
 */
#include "common/settings_table.h"

#include <array>
#include <cstdlib>

#include "common/text.h"

namespace brolt {
namespace {

using enum Setting;

// Row order matters: a new setting goes at the same position here as in the enum, or the build
// stops. The array's size follows from the number of rows, so there is no count to update. An
// "else ..." in a description is only prose: with an empty default the lookup gives no value, and
// changing that fallback means changing the code that reads the setting. Defaults that share text
// are independent, so a new host in BackendUrl leaves HostBackendProject as it was. Lists and
// {region} marks are plain text here, neither split nor filled in.
constexpr std::array kSettings{
    SettingInfo{DataDir, "BROLT_DATA_DIR", "",
                "The shared data folder; else $ProgramData/Brolt when that is set, else /var/lib/brolt."},
    SettingInfo{DbPath, "BROLT_DB_PATH", "",
                "The usage database the desktop and the service's one-shot verbs open; else usage.db in the data "
                "folder (the service's loop always uses that one)."},
    SettingInfo{DeviceIdPath, "BROLT_DEVICE_ID_PATH", "",
                "The anonymous device identifier's file; else device_id in the data folder."},
    SettingInfo{UserAuthPath, "BROLT_USER_AUTH_PATH", "",
                "The signed-in user's session file; else auth.json in the user's folder "
                "($XDG_DATA_HOME/brolt, else ~/.local/share/brolt)."},
    SettingInfo{DataGroup, "BROLT_DATA_GROUP", "users",
                "The group (name or number) that shares the data folder with the service."},
    SettingInfo{RuntimeDir, "BROLT_RUNTIME_DIR", "",
                "The service's root-only folder for its locks; else systemd's $RUNTIME_DIRECTORY, else "
                "/run/brolt-service for root and $XDG_RUNTIME_DIR/brolt-service for other accounts."},
    SettingInfo{StateDir, "BROLT_STATE_DIR", "",
                "The service's root-only folder for what must outlive a restart (usage it could not write at a "
                "stop); else systemd's $STATE_DIRECTORY, else /var/lib/brolt-service for root and "
                "$XDG_STATE_HOME/brolt-service for other accounts."},
    SettingInfo{InstallDir, "BROLT_INSTALL_DIR", "/usr/lib/brolt", "Where the installed programs live."},
    SettingInfo{InstallerDir, "BROLT_INSTALLER_DIR", "/var/cache/brolt-service/installer",
                "The root-only folder a staged update is verified and run from."},
    SettingInfo{SystemdUnitDir, "BROLT_SYSTEMD_UNIT_DIR", "/etc/systemd/system",
                "Where the service's install verb writes its unit."},
    SettingInfo{HostsFile, "BROLT_HOSTS_FILE", "/etc/hosts", "The hosts file the service's verbs edit."},
    SettingInfo{LocaltimeFile, "BROLT_LOCALTIME_FILE", "/etc/localtime",
                "The machine's time zone, which both programs follow for the billing cycle, today's usage and the "
                "logs' time stamps whatever TZ each was started with: a link into the zone folder, as timedatectl "
                "makes it, a zone's file there, or a copy of one (found by its bytes, the name in the timezone file "
                "beside it first); UTC when it names no zone, which the service logs once."},
    SettingInfo{BackendUrl, "BROLT_BACKEND_URL", "https://brolt.supabase.co", "The hosted backend's base URL."},
    SettingInfo{BackendAnonKey, "BROLT_BACKEND_ANON_KEY", "",
                "The hosted backend's public anonymous key; none by default, and the backend then refuses calls."},
    SettingInfo{ReleaseManifestUrl, "BROLT_RELEASE_MANIFEST_URL", "",
                "The release manifest; else /storage/v1/object/public/desktop-releases/latest.json on the backend."},
    SettingInfo{ReleasePubkey, "BROLT_RELEASE_PUBKEY", "",
                "The minisign key every downloaded release must be signed with; else the key given to the build "
                "(-DBROLT_RELEASE_PUBKEY); without either, no update installs."},
    SettingInfo{ReleaseCaFile, "BROLT_RELEASE_CA_FILE", "",
                "A CA bundle trusted for release downloads beside the system's."},
    SettingInfo{SpeedTestUrl, "BROLT_SPEEDTEST_URL", "https://speed.cloudflare.com",
                "The speed-test service both programs measure against."},
    SettingInfo{SpeedTestFallbackUrl, "BROLT_SPEEDTEST_FALLBACK_URL", "https://speed.cloudflare.com/__up",
                "The upload sink the desktop's speed test moves to after failures."},
    SettingInfo{OutageProbeUrls, "BROLT_OUTAGE_PROBE_URLS",
                "https://1.1.1.1/cdn-cgi/trace,https://www.google.com/generate_204,https://9.9.9.9/",
                "The addresses, comma-separated, the outage detector probes."},
    SettingInfo{EolUrl, "BROLT_EOL_URL", "https://endoflife.date/api/windows.json",
                "The end-of-support list the service checks."},
    SettingInfo{RouteProbeAddress, "BROLT_ROUTE_PROBE_ADDRESS", "1.1.1.1",
                "The address whose route names the active network adapter."},
    SettingInfo{WarpCli, "BROLT_WARP_CLI", "/usr/bin/warp-cli", "The VPN client the service's verbs drive."},
    SettingInfo{NetopsHelper, "BROLT_NETOPS_HELPER", "",
                "The privileged helper that makes the optimizer's, DNS and metered changes, started through pkexec; "
                "else brolt-netops-helper beside the running program, else in the install folder."},
    SettingInfo{MtuProbeAddress, "BROLT_MTU_PROBE_ADDRESS", "",
                "The address the optimizer's path-MTU probe sends to; else the first DNS resolver's (1.1.1.1)."},
    SettingInfo{HandoffExtensionId, "BROLT_HANDOFF_EXTENSION_ID", "oaehkbmflcgpjjdimnpifldhcgkeaoil",
                "The browser extension whose origin the hand-off server accepts."},
    SettingInfo{InstalledAppsUrl, "BROLT_INSTALLED_APPS_URL", "",
                "What the settings tab opens to list installed programs; nothing by default."},
    SettingInfo{ShieldApiUrl, "BROLT_SHIELD_API_URL", "http://127.0.0.1:52142", "The shield add-on's loopback API."},
    SettingInfo{ShieldProbeHosts, "BROLT_SHIELD_PROBE_HOSTS",
                "www.roblox.com,tr.rbxcdn.com,setup.rbxcdn.com,discord.com",
                "The four hosts, comma-separated, the reachability probe tries."},
    SettingInfo{ShieldProbeCaFile, "BROLT_SHIELD_PROBE_CA_FILE", "",
                "A CA bundle the reachability probe trusts beside the system's."},
    SettingInfo{ShieldSourceDir, "BROLT_SHIELD_SOURCE_DIR", "",
                "Where the add-on's files are installed from; else addons/shield in the install folder."},
    SettingInfo{HostBackendPrimary, "BROLT_HOST_BACKEND_PRIMARY", "supabase.co",
                "The hosted backend's domain the pages may reach (every subdomain)."},
    SettingInfo{HostBackendSecond, "BROLT_HOST_BACKEND_SECOND", "supabase.in", "The backend's second domain."},
    SettingInfo{HostBackendProject, "BROLT_HOST_BACKEND_PROJECT", "brolt.supabase.co",
                "The backend project's host (the update manifest's)."},
    SettingInfo{HostGeocoder, "BROLT_HOST_GEOCODER", "nominatim.openstreetmap.org", "The pages' geocoder."},
    SettingInfo{HostIpEcho, "BROLT_HOST_IP_ECHO", "api.ipify.org", "The pages' public-address echo."},
    SettingInfo{HostTileDomain, "BROLT_HOST_TILE_DOMAIN", "openfreemap.org", "The map tiles' domain."},
    SettingInfo{HostTileHost, "BROLT_HOST_TILE_HOST", "tiles.openfreemap.org", "The map tiles' host."},
    SettingInfo{HostBoundaries, "BROLT_HOST_BOUNDARIES", "www.geoboundaries.org", "The district boundaries' host."},
    SettingInfo{HostRawCode, "BROLT_HOST_RAW_CODE", "githubusercontent.com", "The raw code host's domain."},
    SettingInfo{HostStaticPages, "BROLT_HOST_STATIC_PAGES", "github.io", "The static pages' domain."},
    SettingInfo{HostMapAsset, "BROLT_HOST_MAP_ASSET", "protomaps.github.io", "The map's fonts and sprites host."},
    SettingInfo{HostCloud, "BROLT_HOST_CLOUD", "amazonaws.com", "The cloud storage domain the pages may reach."},
    SettingInfo{HostDohPrimary, "BROLT_HOST_DOH_PRIMARY", "cloudflare-dns.com", "The first DNS-over-HTTPS resolver."},
    SettingInfo{HostDohFiltering, "BROLT_HOST_DOH_FILTERING", "family.cloudflare-dns.com",
                "The filtering DNS-over-HTTPS resolver."},
    SettingInfo{HostDohSecond, "BROLT_HOST_DOH_SECOND", "dns.google", "The second DNS-over-HTTPS provider."},
    SettingInfo{HostDohThird, "BROLT_HOST_DOH_THIRD", "dns.quad9.net", "The third DNS-over-HTTPS provider."},
    // The pages' outside addresses: the pages hold the defaults and take these
    // only when set.
    SettingInfo{MakerSiteUrl, "BROLT_MAKER_SITE_URL", "",
                "The maker's web pages the pages link to (household join links, phone check); else https://brolt.app."},
    SettingInfo{BoundariesUrl, "BROLT_BOUNDARIES_URL", "",
                "The district boundaries service; else https://www.geoboundaries.org."},
    SettingInfo{MapTilesUrl, "BROLT_MAP_TILES_URL", "", "The vector map tiles; else https://tiles.openfreemap.org."},
    SettingInfo{MapDarkStyleUrl, "BROLT_MAP_DARK_STYLE_URL", "",
                "The dark map style; else the dark-matter style on openmaptiles.github.io."},
    SettingInfo{MapDarkSpriteUrl, "BROLT_MAP_DARK_SPRITE_URL", "",
                "The dark map style's sprites; else the dark-matter sprites on openmaptiles.github.io."},
    SettingInfo{MapSatelliteUrl, "BROLT_MAP_SATELLITE_URL", "",
                "The satellite imagery tiles; else https://server.arcgisonline.com."},
    SettingInfo{RegionPingUrl, "BROLT_REGION_PING_URL", "",
                "The latency tab's region ping address, {region} standing for the region; else "
                "https://ec2.{region}.amazonaws.com/ping."},
    SettingInfo{DohResolverUrl, "BROLT_DOH_RESOLVER_URL", "",
                "One DNS-over-HTTPS address for every resolver the latency tab measures, {resolver} standing for "
                "the resolver; else each resolver's own."},
    SettingInfo{DnsProbeName, "BROLT_DNS_PROBE_NAME", "",
                "The name the latency tab looks up at every resolver; else example.com."},
};

// Runs in the compiler only, so the check costs nothing at run time. It can read the table because
// the array is constexpr, which also means the rows are ready before any dynamic initialization
// that might ask for a setting.
consteval bool table_in_enum_order() {
  // The enumerators have no explicit values, so they count up from 0 in the order they are
  // declared, and each row's id must equal its own index. DataGroup, for example, is the fifth
  // enumerator with value 4, and its row is at index 4. Were its row swapped with the one before
  // it, index 3 would hold id 4 and the result would be false.
  for (size_t i = 0; i < kSettings.size(); ++i)
    if (static_cast<size_t>(kSettings[i].id) != i) return false;
  return true;
}
// Without this, two swapped rows would still compile, and asking for one setting would quietly
// read the other's variable and default.
static_assert(table_in_enum_order(), "the table is indexed by Setting");

}  // namespace

// The span views the static array itself, with no copy, so it and the text in its rows stay valid
// for the whole run. Rows come in enum order.
std::span<const SettingInfo> settings_table() { return kSettings; }

// The index is not checked at run time, so the id must be a declared enumerator, not a number cast
// from outside. The reference points into the static table and can be kept.
const SettingInfo& setting_info(Setting id) { return kSettings[static_cast<size_t>(id)]; }

// With BROLT_DATA_GROUP set to "staff" this gives "staff"; unset or set to nothing, it gives the
// table's "users". The text is handed over as it stands, neither trimmed nor checked to be a
// usable path, address or number, so that is left to the caller.
std::optional<std::string> setting_value(Setting id) {
  const SettingInfo& info = setting_info(id);
  // The tests run in this order for a reason: the null check must come before the pointer is read.
  // The name is copied into a string because getenv needs a terminated one and a string_view does
  // not promise that. The value is copied out because getenv's pointer belongs to the environment,
  // and a later setenv may invalidate it. A value that is not valid UTF-8 counts as unset, without
  // any message.
  if (const char* raw = std::getenv(std::string(info.name).c_str()); raw && *raw && valid_utf8(raw))
    return std::string(raw);
  // An empty default is never returned as a value, so a result that is present always holds at
  // least one character.
  if (!info.default_value.empty()) return std::string(info.default_value);
  // Reached for rows such as StateDir when their variable gives nothing usable; the caller then
  // applies its own fallback.
  return std::nullopt;
}

// An empty result can only mean that there was no value, since setting_value never returns an
// empty string. Unset, DataGroup gives "users" and DbPath gives "".
std::string setting_text(Setting id) { return setting_value(id).value_or(std::string()); }

}  // namespace brolt
