// Which page-callable shell operations the pages of each window may call, and
// within which URL scopes. Built once from the permission catalogue and the
// grants; read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/manifest/app_config.h"
#include "desktop/manifest/permission_catalogue.h"

namespace brolt::manifest {

// Wildcard match over labels: '*' any run, '?' one character.
bool label_pattern_matches(std::string_view pattern, std::string_view label);

// A URL pattern matched on parsed parts, never on the raw text: the scheme;
// for patterns with "//" the host ("*" any, "*.d" a subdomain of d) and the
// path ("/*" any). "mailto:*" admits every URL of that scheme.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  bool admits(std::string_view url) const;
};

struct CommandEntry {
  bool origin_local = true;  // every grant here is for the program's own pages
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<uint64_t> scope_id;
};

struct CallerIdentity {
  std::string window_label;
  std::string webview_label;
  bool origin_local = false;  // the caller's top frame is our own page origin
};

struct HostScopeSettings {
  std::string backend_primary_domain;
  std::string backend_second_domain;
  std::string geocoder_host;
  std::string ip_echo_host;
};

// The scope settings of the deployment's hosts.
HostScopeSettings host_scope_settings(const DeploymentHosts& hosts);

class AccessControl {
 public:
  explicit AccessControl(const HostScopeSettings& hosts);

  // "plugin:..." keys go through the denied map, then the allowed map; the
  // program's own commands are not looked up here.
  static bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }
  Result<std::vector<CommandEntry>> check(const std::string& key, const CallerIdentity& caller) const;

  const std::map<std::string, std::vector<CommandEntry>>& allowed() const { return allowed_; }
  const std::map<uint64_t, UrlScope>& command_scopes() const { return command_scopes_; }
  const std::map<std::string, UrlScope>& global_scopes() const { return global_scopes_; }

 private:
  void grant(const std::string& group_key, const std::string& permission, std::optional<uint64_t> scope_id = {});
  void grant_set(const std::string& group_key);

  std::map<std::string, std::vector<CommandEntry>> allowed_;
  std::map<std::string, std::vector<CommandEntry>> denied_;
  std::map<uint64_t, UrlScope> command_scopes_;
  std::map<std::string, UrlScope> global_scopes_;
};

}  // namespace brolt::manifest
