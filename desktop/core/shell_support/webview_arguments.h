// Extra browser arguments for the page engine, set before it starts.
#pragma once

namespace brolt {

// Qt WebEngine reads its Chromium switches from this variable.
inline constexpr const char* kWebviewArgumentsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
inline constexpr const char* kWebviewArgumentsValue =
    "--enable-features=IntensiveWakeUpThrottling,ThrottleDisplayNoneAndVisibilityHiddenCrossOriginIframes";

// Sets the variable when it is absent or not valid UTF-8; any valid value,
// even an empty one, is left as it is.
void set_webview_browser_arguments();

}  // namespace brolt
