// Bodies of the network optimizer, system DNS, metered connection, update delayer, quota and pause status commands.
#include "desktop/core/commands/command_bodies.h"

namespace brolt {

void install_optimizer_commands(CommandRegistry& registry) { (void)registry; }

}  // namespace brolt
