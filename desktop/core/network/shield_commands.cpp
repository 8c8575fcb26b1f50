// Bodies of the the shield add-on: control, autostart, autotune, reachability probe commands.
#include "desktop/core/commands/command_bodies.h"

namespace brolt {

void install_shield_commands(CommandRegistry& registry) { (void)registry; }

}  // namespace brolt
