// What the desktop program answers before it opens anything: its usage for
// --help, and one line when there is no graphical session to show it in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brolt {

// Exit status when the program cannot show its windows.
inline constexpr int kNoDisplayStatus = 1;

// Whether an argument after the program's path asks for the usage.
bool asks_for_usage(const std::vector<std::string>& args);

// The usage text, ending with a line feed.
std::string desktop_usage();

// Why no window can open, judged from the environment before the toolkit
// starts: neither DISPLAY nor WAYLAND_DISPLAY is set and no other platform is
// chosen (QT_QPA_PLATFORM). None when the toolkit should try.
std::optional<std::string> missing_display_line();

// The line for a display the toolkit could not reach.
std::string unreachable_display_line();

}  // namespace brolt
