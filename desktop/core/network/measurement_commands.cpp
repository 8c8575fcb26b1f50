// Bodies of the speed test, speed report, connection medium and link speed, latency and DNS-over-HTTPS probes commands.
#include "desktop/core/commands/command_bodies.h"

namespace brolt {

void install_measurement_commands(CommandRegistry& registry) { (void)registry; }

}  // namespace brolt
