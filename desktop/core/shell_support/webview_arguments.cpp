#include "desktop/core/shell_support/webview_arguments.h"

#include <cstdlib>

#include "common/paths.h"

namespace brolt {

void set_webview_browser_arguments() {
  if (env_text(kWebviewArgumentsVariable)) return;
  ::setenv(kWebviewArgumentsVariable, kWebviewArgumentsValue, 1);
}

}  // namespace brolt
