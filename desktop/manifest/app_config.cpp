/*
 * Builds the window list, reads the deployment's hosts from the settings table, and turns those
 * hosts into the content security policy. The struct filled by deployment_hosts is the input of
 * the policy builder, while the updater's address and key come from the release settings. The only
 * state kept here is the window list, built on the first call of window_definitions.
 */
#include "desktop/manifest/app_config.h"
#include "common/settings_table.h"

#include <fmt/format.h>

#include "common/paths.h"
#include "common/release_settings.h"

namespace brolt::manifest {

const std::vector<WindowDefinition>& window_definitions() {
  static const std::vector<WindowDefinition> windows = [] {
    // Fields not set here or for the dashboard keep the WindowDefinition defaults, so both windows
    // are undecorated, not resizable and have create true.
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
    // The default is true, so without this line the dashboard would start visible like main.
    dashboard.visible = false;
    return std::vector<WindowDefinition>{main, dashboard};
  }();
  return windows;
}

namespace {

std::string host_setting(Setting id) { return setting_text(id); }

}  // namespace

DeploymentHosts deployment_hosts() {
  DeploymentHosts h;
  h.backend_primary_domain = host_setting(Setting::HostBackendPrimary);
  h.backend_second_domain = host_setting(Setting::HostBackendSecond);
  h.backend_project_host = host_setting(Setting::HostBackendProject);
  h.geocoder_host = host_setting(Setting::HostGeocoder);
  h.ip_echo_host = host_setting(Setting::HostIpEcho);
  h.tile_domain = host_setting(Setting::HostTileDomain);
  h.tile_host = host_setting(Setting::HostTileHost);
  h.boundaries_host = host_setting(Setting::HostBoundaries);
  h.raw_code_domain = host_setting(Setting::HostRawCode);
  h.static_pages_domain = host_setting(Setting::HostStaticPages);
  h.map_asset_host = host_setting(Setting::HostMapAsset);
  h.cloud_domain = host_setting(Setting::HostCloud);
  h.doh_primary_host = host_setting(Setting::HostDohPrimary);
  h.doh_filtering_host = host_setting(Setting::HostDohFiltering);
  h.doh_second_provider_host = host_setting(Setting::HostDohSecond);
  h.doh_third_provider_host = host_setting(Setting::HostDohThird);
  return h;
}

std::string content_security_policy(const DeploymentHosts& h) {
  const std::string channel = fmt::format("{}: {}", kPageScheme, kPageOrigin);
  // Placeholders are filled by position, so a host added to the text needs its argument at the
  // same place below. The primary domain is passed twice, for https and for wss. "*.d" admits
  // subdomains of d but not d itself.
  const std::string network = fmt::format(
      "https://*.{} https://*.{} wss://*.{} https://{} https://{} https://*.{} https://{} https://{} "
      "https://*.{} https://*.{} https://{} https://*.{} https://{} https://{} https://{} https://{}",
      h.backend_primary_domain, h.backend_second_domain, h.backend_primary_domain, h.geocoder_host, h.ip_echo_host,
      h.tile_domain, h.tile_host, h.boundaries_host, h.raw_code_domain, h.static_pages_domain, h.map_asset_host,
      h.cloud_domain, h.doh_primary_host, h.doh_filtering_host, h.doh_second_provider_host, h.doh_third_provider_host);
  // A directive listed here replaces default-src for its kind of resource; kinds not listed, such
  // as objects, fall back to default-src.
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
    // The space goes before each directive but the first, giving "default-src ...; script-src
    // ...;" with no trailing space.
    if (!out.empty()) out += " ";
    out += d + ";";
  }
  return out;
}

std::string updater_endpoint(const DeploymentHosts&) { return release_manifest_url(); }

// Braces holding one string become a JSON array, so "schemes" and "endpoints" are one-element
// lists, while the name and value pairs become objects.
nlohmann::json plugin_settings(const DeploymentHosts& h) {
  // The same release manifest and signing key the self-update check uses.
  return nlohmann::json{
      {"deep-link", {{"desktop", {{"schemes", {"brolt"}}}}}},
      {"updater", {{"endpoints", {updater_endpoint(h)}}, {"pubkey", release_public_key()}}},
  };
}

}  // namespace brolt::manifest
