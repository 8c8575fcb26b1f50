// Installing the command bodies built in desktop/core. Each concern owns its
// install functions in its own file (<concern>/<name>_commands.cpp), so adding
// a body never touches another engineer's file; see command_registry.h.
#pragma once

#include "desktop/core/commands/command_registry.h"

namespace brolt {

// Calls every install function below. The Qt shell then adds the window
// commands that need the toolkit.
void install_core_command_bodies(CommandRegistry& registry);

void install_config_commands(CommandRegistry& registry);       // settings/: settings file, test mode
void install_settings_commands(CommandRegistry& registry);     // settings/: location, consent, identity, sign-in
void install_quota_commands(CommandRegistry& registry);        // quota/: the plan, update delayer, quota tab status
void install_usage_commands(CommandRegistry& registry);        // usage/: totals, histories, outages, beta signals
void install_service_commands(CommandRegistry& registry);      // service_control/: service, updates, log tail
void install_downloader_commands(CommandRegistry& registry);   // downloader/: downloads and the download folder
void install_measurement_commands(CommandRegistry& registry);  // network/: speed test, report, link, probes
void install_optimizer_commands(CommandRegistry& registry);    // network/: optimizer, DNS, metered
void install_shield_commands(CommandRegistry& registry);       // network/: the shield add-on

}  // namespace brolt
