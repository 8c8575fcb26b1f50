// Starting the shield add-on at logon: asked of the add-on first; when it
// cannot, the desktop registers or removes the logon task itself, and tries
// once more through the consent prompt. The answer is whether the task
// exists afterwards.
#pragma once

#include <optional>
#include <string>

#include "desktop/core/network/shield_addon.h"

namespace brolt {

inline constexpr const char* kShieldAutostartNotInstalled = "Brolt Shield addon is not installed.";

Result<bool> apply_shield_autostart(ShieldEnv& env, bool enabled, const std::optional<std::string>& profile);

}  // namespace brolt
