// Starting at logon: the switch the pages use, and the one-time enabling on
// the first launch on a machine.
#pragma once

#include <iosfwd>

#include "common/result.h"
#include "platform/autostart.h"

namespace brolt {

Status set_autostart_enabled(AutostartStore& store, bool enabled);
bool read_autostart_state(AutostartStore& store);

// Once per machine (the marker in the data folder, or autostart_initialized
// in config.json): enable autostart, write the marker, record it in config.json.
void init_first_launch_autostart(AutostartStore& store, std::ostream& out, std::ostream& err);

}  // namespace brolt
