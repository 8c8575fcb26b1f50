// The feature-update pause both programs share through the registry: the
// service writes and clears the two values, the desktop reads the end and
// clears both when the user switches the delayer off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "platform/registry.h"

namespace brolt {

inline constexpr const char* kUpdateSettingsKey = "SOFTWARE\\Microsoft\\WindowsUpdate\\UX\\Settings";
inline constexpr const char* kPauseStartValue = "PauseFeatureUpdatesStartTime";
inline constexpr const char* kPauseEndValue = "PauseFeatureUpdatesEndTime";

// "%Y-%m-%dT%H:%M:%SZ" in UTC, seconds truncated.
std::string format_pause_time(WallTime t);

// An RFC 3339 date and time ("2025-06-30T21:00:00Z", "2025-06-30t23:00:00.5+02:00").
std::optional<WallTime> parse_rfc3339(std::string_view text);

Status write_update_pause(Registry& registry, const std::string& start, const std::string& end);
// Deletes the start value, then the end value; each failure is ignored.
void clear_update_pause(Registry& registry);

// The end value's text when it names an instant later than `now`; none when
// it is missing, not text, empty, unparsable or not in the future.
std::optional<std::string> active_pause_end(Registry& registry, WallTime now);

}  // namespace brolt
