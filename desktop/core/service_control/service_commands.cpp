/*
 * Binds the service and update command names to their bodies. Each body ignores its CommandCall,
 * calls the shared ServiceControl or a self-update function, and turns the answer into JSON. The
 * bodies for status, start, stop and restart get a plain status back, so a change that did not
 * take effect shows in is_running and not as a command error. The others get a Result and pass its
 * error on.
 */
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/service_control/self_update.h"
#include "desktop/core/service_control/service_control.h"

namespace brolt {

void install_service_commands(CommandRegistry& registry) {
  registry.set_body("get_service_status", [](const CommandCall&) -> Result<JsonText> {
    return service_status_json(desktop_service_control().query_service_status());
  });
  registry.set_body("start_brolt_service", [](const CommandCall&) -> Result<JsonText> {
    return service_status_json(desktop_service_control().start_network_service());
  });
  registry.set_body("stop_brolt_service", [](const CommandCall&) -> Result<JsonText> {
    return service_status_json(desktop_service_control().stop_network_service());
  });
  // Blocks the caller for at least 2 seconds, the sum of the waits inside: 600 ms after the stop,
  // 600 ms between and 800 ms after the start.
  registry.set_body("restart_brolt_service", [](const CommandCall&) -> Result<JsonText> {
    return service_status_json(desktop_service_control().restart_network_service());
  });
  registry.set_body("install_brolt_service", [](const CommandCall&) -> Result<JsonText> {
    auto status = desktop_service_control().install_network_service();
    if (!status) return fail(status.error());
    return service_status_json(*status);
  });
  registry.set_body("uninstall_brolt_service", [](const CommandCall&) -> Result<JsonText> {
    auto status = desktop_service_control().uninstall_network_service();
    if (!status) return fail(status.error());
    return service_status_json(*status);
  });
  // Null means an uninstaller was found and its launch reported success; the fallback to the
  // settings page comes back as an error.
  registry.set_body("launch_uninstaller", [](const CommandCall&) -> Result<JsonText> {
    if (auto st = desktop_service_control().launch_uninstaller(); !st) return fail(st.error());
    return JsonText::null();
  });
  registry.set_body("check_for_app_updates", [](const CommandCall&) -> Result<JsonText> {
    auto info = check_for_app_updates(updater_settings());
    if (!info) return fail(info.error());
    return update_info_json(*info);
  });
  // A false answer is still a success and reaches the caller as JSON false, apart from an error.
  registry.set_body("stage_verified_update", [](const CommandCall&) -> Result<JsonText> {
    auto staged = stage_verified_update(updater_settings());
    if (!staged) return fail(staged.error());
    return JsonText::boolean(*staged);
  });
}

}  // namespace brolt
