/*
 * Installs no bodies; the registry passed in is left unchanged.
 */
#include "desktop/core/command_bodies.h"

namespace brolt {

void install_downloader_commands(CommandRegistry& registry) {
  (void)registry;
}

}  // namespace brolt
