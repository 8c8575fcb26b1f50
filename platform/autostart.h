// Starting the desktop program at logon, and the brolt:// link handler, for
// the current user.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/result.h"

namespace brolt {

class AutostartStore {
 public:
  virtual ~AutostartStore() = default;
  // Starts `command_line` at logon ("\"<exe>\" --autostart"), replacing any earlier entry.
  virtual Status enable(const std::filesystem::path& exe) = 0;
  virtual Status disable() = 0;  // an absent entry is success
  // True when an entry exists in a usable form, whatever program it names.
  virtual bool is_enabled() = 0;
};

class LinkHandlerRegistry {
 public:
  virtual ~LinkHandlerRegistry() = default;
  // Makes `exe` the current user's handler of `scheme`:// links.
  virtual Status register_scheme(const std::string& scheme, const std::string& app_id,
                                 const std::filesystem::path& exe) = 0;
};

// XDG: $XDG_CONFIG_HOME/autostart/brolt.desktop.
std::unique_ptr<AutostartStore> make_autostart_store();
// XDG: a desktop entry in $XDG_DATA_HOME/applications with the scheme's
// x-scheme-handler type, made the default in $XDG_CONFIG_HOME/mimeapps.list.
std::unique_ptr<LinkHandlerRegistry> make_link_handler_registry();

// The program's own full path (/proc/self/exe).
Result<std::filesystem::path> own_executable_path();

// One Exec argument of a desktop entry: quoted and escaped for both the Exec
// rules and the string-value rules, with '%' doubled.
std::string desktop_entry_exec_arg(const std::string& arg);
// A string value of a desktop entry (TryExec=), escaped by the file format's rules.
std::string desktop_entry_string(const std::string& value);

// XDG_CONFIG_HOME / XDG_DATA_HOME with their home-relative fallbacks.
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();

}  // namespace brolt
