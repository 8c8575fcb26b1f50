#include "desktop/core/shell_support/page_settings.h"

#include "common/backend_client.h"
#include "common/json_util.h"
#include "common/settings_table.h"
#include "desktop/core/network/shield_settings.h"

namespace brolt {

namespace {

// Outside hosts of the pages that a deployment or a test may move; the pages
// keep their own defaults for those not set.
constexpr std::pair<const char*, Setting> kHostSettings[] = {
    {"makerSiteUrl", Setting::MakerSiteUrl},      {"boundariesUrl", Setting::BoundariesUrl},
    {"mapTilesUrl", Setting::MapTilesUrl},        {"darkStyleUrl", Setting::MapDarkStyleUrl},
    {"darkSpriteUrl", Setting::MapDarkSpriteUrl}, {"satelliteTilesUrl", Setting::MapSatelliteUrl},
};

constexpr std::pair<const char*, Setting> kLatencyTargetSettings[] = {
    {"regionPingUrl", Setting::RegionPingUrl},
    {"resolverUrl", Setting::DohResolverUrl},
    {"dnsProbeName", Setting::DnsProbeName},
};

// The latency tab's probe targets, when the environment moves them (tests
// point them at loopback); the pages hold the public defaults.
std::optional<nlohmann::ordered_json> latency_target_overrides() {
  nlohmann::ordered_json targets = nlohmann::ordered_json::object();
  for (const auto& [key, setting] : kLatencyTargetSettings)
    if (auto v = setting_value(setting)) targets[key] = *v;
  if (targets.empty()) return std::nullopt;
  return targets;
}

}  // namespace

nlohmann::ordered_json page_settings() {
  const BackendSettings backend = backend_settings();
  nlohmann::ordered_json out{{"backendUrl", backend.base_url}, {"anonKey", backend.anon_key}};
  for (const auto& [key, setting] : kHostSettings)
    if (auto value = setting_value(setting)) out[key] = *value;
  if (auto targets = latency_target_overrides()) out["latencyTargets"] = *targets;
  // The shield tab names the hosts the program probes and finds each result by its URL.
  out["shieldProbeHosts"] = shield_probe_hosts();
  out["optimizerSnapshotPath"] = optimizer_snapshot_path().string();
  return out;
}

std::string page_settings_script() {
  // ASCII-only JSON: no line separators that would end a script line early.
  const std::string json = json_ascii(json_text(page_settings()).text);
  return "Object.defineProperty(window, \"__BROLT_SETTINGS__\", {value: Object.freeze(" + json + ")});";
}

}  // namespace brolt
