// Extra browser arguments for the page engine, set before it starts.
#pragma once

#include <filesystem>
#include <string>

namespace brolt {

// Qt WebEngine reads its Chromium switches from this variable.
inline constexpr const char* kWebviewArgumentsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr const char* kWebviewArgumentsValue =
    "--enable-features=IntensiveWakeUpThrottling,ThrottleDisplayNoneAndVisibilityHiddenCrossOriginIframes";

// The value this program gives the variable: the switches above, then the
// page engine's own. The pages of both windows are one site and share one
// renderer process; without a GPU the engine composites in software instead
// of through an emulated one.
std::string webview_browser_arguments(bool gpu);

// Sets the variable to webview_browser_arguments() when it is absent or not
// valid UTF-8; any valid value, even an empty one, is left as it is (the
// engine then takes none of ours).
void set_webview_browser_arguments(bool gpu);

// Whether a GPU render node under `dri` can be opened by this user, and
// software rendering is not asked for (LIBGL_ALWAYS_SOFTWARE).
bool gpu_rendering_available(const std::filesystem::path& dri = "/dev/dri");

// Without a GPU the toolkit loads no OpenGL stack (Mesa's software
// rasterizer and its compiler cost the program tens of MiB) and draws the
// pages in software: sets the toolkit's variables for that, each only when
// it is not set already.
void set_software_rendering_variables();

}  // namespace brolt
