// Marking the active connection metered or unmetered: one elevated change,
// then a wait until the system reports the new cost, and only then the choice
// recorded in config.json (`metered_connection_enabled`), where the service
// reads it.
#pragma once

#include <optional>

#include "common/clock.h"
#include "common/result.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/network/network_tools.h"

namespace brolt {

inline constexpr const char* kMeteredWarning =
    "This may pause OneDrive sync, Outlook attachment downloads, and Windows Update in the background.";
inline constexpr const char* kNoActiveConnection = "Could not identify the active network connection from Windows.";

// The change that gives the active connection the wanted cost; none when the
// connection cannot be identified (no profile, a Wi-Fi profile without a
// name, another connection without a well-formed adapter id).
std::optional<NetOp> metered_cost_op(NetworkTools& tools, bool metered);

// Up to 12 reads with 500 ms after each one that does not show `metered`.
bool wait_for_metered_state(NetworkTools& tools, Clock& clock, bool metered);

// Sets `metered_connection_enabled` and drops `metered_mode_original_state`
// in an object document. The command reports a failure; the optimizer's
// presets go on without it.
Status save_metered_setting(bool enabled);

// The command's body: answers `enabled`, or the error text.
Result<bool> apply_metered_connection_mode(NetworkTools& tools, Clock& clock, bool enabled);

MeteredConnectionStatus read_metered_connection_status(NetworkTools& tools);

}  // namespace brolt
