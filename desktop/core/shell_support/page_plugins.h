// What a page asks of the program besides its commands: events to the
// windows, operations on its own window, the links it was started with and
// the opener. Every such "plugin:" call passes the access policy first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/core/shell_support/shell_windows.h"
#include "desktop/manifest/access_control.h"

namespace brolt {

struct PagePlugins {
  WindowHost& windows;
  const manifest::AccessControl& acl;
  std::vector<std::string> startup_links;  // the brolt:// arguments of this start
  // Hands a URL the policy admitted to the system's browser or mail program.
  std::function<void(const std::string& url)> open_url;
};

// The answer to one call from the window `caller.window_label`: a JSON value,
// or the plain text the page's promise rejects with.
Result<nlohmann::json> run_page_plugin(PagePlugins& plugins, const std::string& key, const nlohmann::json& args,
                                       const manifest::CallerIdentity& caller);

}  // namespace brolt
