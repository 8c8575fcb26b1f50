/*
 * Hands one registry to nine install functions in turn. Should two set the same name, the later
 * body replaces the earlier one.
 */
#include "desktop/core/commands/command_bodies.h"

namespace brolt {

void install_core_command_bodies(CommandRegistry& registry) {
  install_config_commands(registry);
  install_settings_commands(registry);
  install_quota_commands(registry);
  install_usage_commands(registry);
  install_service_commands(registry);
  install_downloader_commands(registry);
  install_measurement_commands(registry);
  install_optimizer_commands(registry);
  install_shield_commands(registry);
}

}  // namespace brolt
