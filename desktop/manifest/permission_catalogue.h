// Every permission that the page-callable operations of the shell define:
// per group, the command names, the allow-/deny- permission pairs derived
// from them, and the group's ordered default set.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brolt::manifest {

struct Permission {
  std::string identifier;                   // allow-x-y or deny-x-y
  std::vector<std::string> commands_allow;  // x_y, or empty
  std::vector<std::string> commands_deny;
  // Only the opener's allow-default-urls carries scope values: each a {url} pattern.
  std::optional<std::vector<std::string>> scope_allow_urls;
};

struct PermissionSet {
  std::string identifier;            // "default"
  std::vector<std::string> members;  // ordered, as written
};

struct PermissionGroup {
  std::vector<std::string> commands;  // ascending byte order
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
};

// Catalogue key ("core", "core:app", ..., "updater") to group.
using PermissionCatalogue = std::map<std::string, PermissionGroup>;

const PermissionCatalogue& permission_catalogue();

// "plugin:<group>|" for a catalogue key: "core:" is dropped for built-in groups.
std::string invoke_prefix(const std::string& catalogue_key);

// "set_as_app_menu" -> "allow-set-as-app-menu".
std::string allow_identifier(const std::string& command);
std::string deny_identifier(const std::string& command);

}  // namespace brolt::manifest
