/*
 * Chooses how the pages are rendered and hands that choice over through the process environment.
 * The setters call setenv, so they must run before the engine or toolkit reads its variables.
 */
#include "desktop/core/shell_support/webview_arguments.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/paths.h"

namespace brolt {

std::string webview_browser_arguments(bool gpu) {
  std::string value = std::string(kWebviewArgumentsValue) + " --process-per-site";
  if (!gpu) value += " --disable-gpu";
  return value;
}

void set_webview_browser_arguments(bool gpu) {
  if (env_text(kWebviewArgumentsVariable)) return;
  ::setenv(kWebviewArgumentsVariable, webview_browser_arguments(gpu).c_str(), 1);
}

bool gpu_rendering_available(const std::filesystem::path& dri) {
  // "1" ends the probe here; an empty value or "0" goes on to the device nodes.
  if (auto forced = env_text("LIBGL_ALWAYS_SOFTWARE"); forced && !forced->empty() && *forced != "0") return false;
  std::error_code ec;
  // With ec given, a missing folder yields an end iterator, so the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator(dri, ec)) {
    const std::string name = entry.path().filename().string();
    // Opening the node for rendering needs both read and write access.
    if (name.starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void set_software_rendering_variables() {
  for (const auto& [name, value] :
       {std::pair{"QT_XCB_GL_INTEGRATION", "none"}, std::pair{"QT_QUICK_BACKEND", "software"}})
    if (!env_text(name)) ::setenv(name, value, 1);
}

}  // namespace brolt
