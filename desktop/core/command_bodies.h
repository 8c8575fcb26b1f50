// Installing the command bodies built in desktop/core. Each module owns one
// install function in its own file (command_bodies_<module>.cpp), so adding a
// body never touches another engineer's file; see command_registry.h.
#pragma once

#include "desktop/core/command_registry.h"

namespace brolt {

// Calls every install function below. The Qt shell then adds the window
// commands that need the toolkit.
void install_core_command_bodies(CommandRegistry& registry);

void install_config_commands(CommandRegistry& registry);      // settings file, test mode
void install_settings_commands(CommandRegistry& registry);    // quota, location, consent, identity, sign-in, usage
void install_service_commands(CommandRegistry& registry);     // service control, updates, log tail
void install_downloader_commands(CommandRegistry& registry);  // downloads and the download folder
void install_network_commands(CommandRegistry& registry);     // network tools, speed test, optimizer, shield

}  // namespace brolt
