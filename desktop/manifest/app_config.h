// The desktop program's built-in configuration: identity, the two window
// definitions, the pages' content security policy and the plug-in settings.
// Hosts and the update key are deployment settings with defaults that the
// environment may override (tests point them at loopback).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brolt::manifest {

inline constexpr std::string_view kProductName = "Brolt";
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kIdentifier = "com.ostrel.brolt.desktop";
inline constexpr std::string_view kDevUrl = "http://localhost:5173/";
inline constexpr std::string_view kFrontendDist = "../dist";
inline const std::vector<std::string> kBundleIcons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};
inline const std::vector<std::string> kExternalBinaries = {"binaries/brolt-service"};

// The pages are served from this secure custom scheme; it is also the
// page-to-program channel's scheme in the policy.
inline constexpr std::string_view kPageScheme = "brolt-app";
inline constexpr std::string_view kPageOrigin = "brolt-app://localhost";

struct WindowDefinition {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool create = true;
  bool drag_drop_enabled = true;
  bool center = false;
  bool resizable = false;
  bool maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true;
  bool visible = true;
  bool decorations = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool transparent = false;
};

// `main` then `dashboard`.
const std::vector<WindowDefinition>& window_definitions();

struct DeploymentHosts {
  std::string backend_primary_domain;  // every subdomain: REST, functions, storage, realtime
  std::string backend_second_domain;
  std::string backend_project_host;  // the project host under the primary domain
  std::string geocoder_host;
  std::string ip_echo_host;
  std::string tile_domain;
  std::string tile_host;
  std::string boundaries_host;
  std::string raw_code_domain;
  std::string static_pages_domain;
  std::string map_asset_host;
  std::string cloud_domain;
  std::string doh_primary_host;
  std::string doh_filtering_host;
  std::string doh_second_provider_host;
  std::string doh_third_provider_host;
};

// Each a BROLT_HOST_* setting (common/settings_table.h).
DeploymentHosts deployment_hosts();

// The policy text: eight directives, "; " between them, ending with ";".
std::string content_security_policy(const DeploymentHosts& hosts);

// "deep-link" and "updater"; the updater's manifest URL and key are the
// release settings (common/release_settings.h).
nlohmann::json plugin_settings(const DeploymentHosts& hosts);
std::string updater_endpoint(const DeploymentHosts& hosts);

}  // namespace brolt::manifest
