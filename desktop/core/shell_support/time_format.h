// The system's short time pattern, in the Windows-style form the pages expect
// ("HH:mm", "h:mm tt"), from the locale's POSIX time format.
#pragma once

#include <optional>
#include <string>

#include "platform/registry.h"

namespace brolt {

struct TimeFormatInfo {
  bool uses_12_hour = false;
  std::string format_string;
};

// "%H:%M:%S" -> "HH:mm:ss"; literal letters are quoted ('h').
std::string posix_to_windows_time_pattern(const std::string& posix);
// Drops the seconds field and the separator before it.
std::string short_time_pattern(const std::string& windows_pattern);
// Any 'h', 't' or 'T' in the pattern.
bool uses_12_hour_clock(const std::string& pattern);

// The locale name LC_TIME resolves to in a locale file such as /etc/default/locale.
std::optional<std::string> locale_from_file(const std::string& path);
// The locale name the environment selects for LC_TIME.
std::optional<std::string> locale_from_environment();
// T_FMT of a locale, when the locale exists here.
std::optional<std::string> posix_time_format(const std::string& locale_name);

struct TimeFormatSources {
  std::optional<std::string> system_posix;  // T_FMT of the system default locale
  std::optional<std::string> user_posix;    // T_FMT of the user's locale
};

// System short pattern, system full pattern, user short pattern, then the
// registry's sShortTime / sTimeFormat, then "HH:mm".
TimeFormatInfo resolve_time_format(const TimeFormatSources& sources, Registry& registry);
TimeFormatInfo system_time_format(Registry& registry);

// {"uses_12_hour":..,"format_string":..} in that order.
std::string time_format_json(const TimeFormatInfo& info);

}  // namespace brolt
