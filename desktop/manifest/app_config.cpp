#include "desktop/manifest/app_config.h"

#include <fmt/format.h>

#include "common/paths.h"
#include "common/release_settings.h"

namespace brolt::manifest {

const std::vector<WindowDefinition>& window_definitions() {
  static const std::vector<WindowDefinition> windows = [] {
    WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    main.title = std::string(kProductName);
    main.width = 360;
    main.height = 620;
    main.min_width = 340;
    main.min_height = 580;
    main.visible = true;
    main.always_on_top = true;
    main.skip_taskbar = true;

    WindowDefinition dashboard;
    dashboard.label = "dashboard";
    dashboard.url = "index.html";
    dashboard.title = "Brolt \u2014 Network Intelligence & Analytics";
    dashboard.width = 980;
    dashboard.height = 680;
    dashboard.min_width = 850;
    dashboard.min_height = 580;
    dashboard.center = true;
    dashboard.visible = false;
    return std::vector<WindowDefinition>{main, dashboard};
  }();
  return windows;
}

namespace {

std::string host_setting(const char* name, const char* fallback) {
  auto value = env_text(fmt::format("BROLT_HOST_{}", name).c_str());
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

DeploymentHosts deployment_hosts() {
  DeploymentHosts h;
  h.backend_primary_domain = host_setting("BACKEND_PRIMARY", "supabase.co");
  h.backend_second_domain = host_setting("BACKEND_SECOND", "supabase.in");
  h.backend_project_host = host_setting("BACKEND_PROJECT", "brolt.supabase.co");
  h.geocoder_host = host_setting("GEOCODER", "nominatim.openstreetmap.org");
  h.ip_echo_host = host_setting("IP_ECHO", "api.ipify.org");
  h.tile_domain = host_setting("TILE_DOMAIN", "openfreemap.org");
  h.tile_host = host_setting("TILE_HOST", "tiles.openfreemap.org");
  h.boundaries_host = host_setting("BOUNDARIES", "www.geoboundaries.org");
  h.raw_code_domain = host_setting("RAW_CODE", "githubusercontent.com");
  h.static_pages_domain = host_setting("STATIC_PAGES", "github.io");
  h.map_asset_host = host_setting("MAP_ASSET", "protomaps.github.io");
  h.cloud_domain = host_setting("CLOUD", "amazonaws.com");
  h.doh_primary_host = host_setting("DOH_PRIMARY", "cloudflare-dns.com");
  h.doh_filtering_host = host_setting("DOH_FILTERING", "family.cloudflare-dns.com");
  h.doh_second_provider_host = host_setting("DOH_SECOND", "dns.google");
  h.doh_third_provider_host = host_setting("DOH_THIRD", "dns.quad9.net");
  return h;
}

std::string content_security_policy(const DeploymentHosts& h) {
  const std::string channel = fmt::format("{}: {}", kPageScheme, kPageOrigin);
  const std::string network = fmt::format(
      "https://*.{} https://*.{} wss://*.{} https://{} https://{} https://*.{} https://{} https://{} "
      "https://*.{} https://*.{} https://{} https://*.{} https://{} https://{} https://{} https://{}",
      h.backend_primary_domain, h.backend_second_domain, h.backend_primary_domain, h.geocoder_host, h.ip_echo_host,
      h.tile_domain, h.tile_host, h.boundaries_host, h.raw_code_domain, h.static_pages_domain, h.map_asset_host,
      h.cloud_domain, h.doh_primary_host, h.doh_filtering_host, h.doh_second_provider_host, h.doh_third_provider_host);
  const std::vector<std::string> directives = {
      "default-src 'self' " + channel,
      "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
      "connect-src 'self' " + channel + " " + network,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: https: blob:",
      "font-src 'self' data:",
      "worker-src 'self' blob:",
      "child-src 'self' blob:",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += " ";
    out += d + ";";
  }
  return out;
}

std::string updater_endpoint(const DeploymentHosts&) { return release_manifest_url(); }

nlohmann::json plugin_settings(const DeploymentHosts& h) {
  // The same release manifest and signing key the self-update check uses.
  return nlohmann::json{
      {"deep-link", {{"desktop", {{"schemes", {"brolt"}}}}}},
      {"updater", {{"endpoints", {updater_endpoint(h)}}, {"pubkey", release_public_key()}}},
  };
}

}  // namespace brolt::manifest
