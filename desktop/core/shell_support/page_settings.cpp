#include "desktop/core/shell_support/page_settings.h"

#include "common/backend_client.h"
#include "common/paths.h"
#include "desktop/core/network/shield_settings.h"

namespace brolt {

namespace {

// Outside hosts of the pages that a deployment or a test may move; the pages
// keep their own defaults for those not set.
constexpr std::pair<const char*, const char*> kHostSettings[] = {
    {"makerSiteUrl", "BROLT_MAKER_SITE_URL"},       {"boundariesUrl", "BROLT_BOUNDARIES_URL"},
    {"mapTilesUrl", "BROLT_MAP_TILES_URL"},         {"darkStyleUrl", "BROLT_MAP_DARK_STYLE_URL"},
    {"darkSpriteUrl", "BROLT_MAP_DARK_SPRITE_URL"}, {"satelliteTilesUrl", "BROLT_MAP_SATELLITE_URL"},
};

// The latency tab's probe targets, when the environment moves them (tests
// point them at loopback); the pages hold the public defaults.
std::optional<nlohmann::ordered_json> latency_target_overrides() {
  nlohmann::ordered_json targets = nlohmann::ordered_json::object();
  const std::pair<const char*, const char*> vars[] = {{"regionPingUrl", "BROLT_REGION_PING_URL"},
                                                      {"resolverUrl", "BROLT_DOH_RESOLVER_URL"},
                                                      {"dnsProbeName", "BROLT_DNS_PROBE_NAME"}};
  for (const auto& [key, var] : vars)
    if (auto v = env_text(var); v && !v->empty()) targets[key] = *v;
  if (targets.empty()) return std::nullopt;
  return targets;
}

}  // namespace

nlohmann::ordered_json page_settings() {
  const BackendSettings backend = backend_settings();
  nlohmann::ordered_json out{{"backendUrl", backend.base_url}, {"anonKey", backend.anon_key}};
  for (const auto& [key, env] : kHostSettings) {
    if (auto value = env_text(env); value && !value->empty()) out[key] = *value;
  }
  if (auto targets = latency_target_overrides()) out["latencyTargets"] = *targets;
  // The shield tab names the hosts the program probes and finds each result by its URL.
  out["shieldProbeHosts"] = shield_probe_hosts();
  return out;
}

std::string page_settings_script() {
  // ASCII-only JSON: no line separators that would end a script line early.
  const std::string json = page_settings().dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  return "Object.defineProperty(window, \"__BROLT_SETTINGS__\", {value: Object.freeze(" + json + ")});";
}

}  // namespace brolt
