// The shield add-on's command bodies over a chosen environment: the desktop's
// (install_shield_commands in command_bodies.h), or a test's.
#pragma once

#include <functional>

#include "desktop/core/commands/command_registry.h"
#include "desktop/core/network/shield_addon.h"

namespace brolt {

// Called once per command call, so settings are read afresh each time.
using ShieldEnvFactory = std::function<ShieldEnv()>;

void install_shield_commands(CommandRegistry& registry, const ShieldEnvFactory& make_env);

}  // namespace brolt
