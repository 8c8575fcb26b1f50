#include "desktop/core/shell_support/page_settings.h"

#include "common/backend_client.h"

namespace brolt {

nlohmann::ordered_json page_settings() {
  const BackendSettings backend = backend_settings();
  return {{"backendUrl", backend.base_url}, {"anonKey", backend.anon_key}};
}

std::string page_settings_script() {
  // ASCII-only JSON: no line separators that would end a script line early.
  const std::string json = page_settings().dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  return "Object.defineProperty(window, \"__BROLT_SETTINGS__\", {value: Object.freeze(" + json + ")});";
}

}  // namespace brolt
