/*
 * Examines the command line and the environment and returns answers and message text, leaving
 * printing and exiting to the caller. missing_display_line looks only at whether variables are
 * set, while unreachable_display_line puts their values into the message through shown.
 */
#include "desktop/core/shell_support/start_checks.h"

#include "common/paths.h"

namespace brolt {
namespace {

// A variable as the line shows it: its value on one line, or that it is unset.
std::string shown(const char* name) {
  auto v = env_text(name);
  if (!v || v->empty()) return std::string(name) + " unset";
  std::string value = *v;
  // Control characters become '?', so a line feed in a value cannot split the message. Bytes from
  // 0x80 up pass unchanged, which keeps UTF-8 text whole.
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return std::string(name) + "=" + value;
}

}  // namespace

bool asks_for_usage(const std::vector<std::string>& args) {
  // Index 0 is the program's path and is skipped; an empty list gives false.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--help" || args[i] == "-h") return true;
  return false;
}

std::string desktop_usage() {
  return "usage: brolt [--autostart | --minimized] [brolt://LINK...]\n"
         "Shows Brolt's widget and keeps it in the tray; --autostart or --minimized start it in the tray only.\n"
         "A second start hands its links to the running program. See man brolt.\n";
}

std::optional<std::string> missing_display_line() {
  // A variable set to an empty string counts as unset, as it does in shown.
  auto set = [](const char* name) {
    auto v = env_text(name);
    return v && !v->empty();
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) return std::nullopt;
  return std::string(
      "brolt: no graphical session to show its windows in (DISPLAY and WAYLAND_DISPLAY are unset); "
      "start it from a desktop session");
}

std::string unreachable_display_line() {
  return "brolt: the graphical session could not be reached (" + shown("DISPLAY") + ", " + shown("WAYLAND_DISPLAY") +
         "); start it from a desktop session";
}

}  // namespace brolt
