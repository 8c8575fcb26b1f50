/*
 * Fills one registry by passing it to the five module install functions in turn.
 */
#include "desktop/core/command_bodies.h"

namespace brolt {

void install_core_command_bodies(CommandRegistry& registry) {
  install_config_commands(registry);
  install_settings_commands(registry);
  install_service_commands(registry);
  install_downloader_commands(registry);
  install_network_commands(registry);
}

}  // namespace brolt
