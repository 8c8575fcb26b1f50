/*
 * Decides what the main and dashboard windows do on commands, tray clicks, focus, close requests
 * and later launches, and sends each step to WindowHost. Showing or focusing a window sets normal
 * priority, while the hide, minimize and close handlers let apply_process_priority judge again
 * from what the host reports. Idle priority needs gaming mode on and neither window visible. The
 * free functions before the class methods do the placement arithmetic and pick out launch
 * arguments without touching a window.
 */
#include "desktop/core/shell_support/shell_windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json_util.h"

namespace brolt {

namespace {
constexpr const char* kMain = "main";
constexpr const char* kDashboard = "dashboard";
constexpr const char* kVisibilityEvent = "window-visibility-change";
}  // namespace

// The bounds are tested before the cast, because converting a double outside the int32_t range is
// undefined. 2.5 gives 3, -2.5 gives -3 and 1e12 gives 2147483647.
int32_t round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

// For 360 x 620 on a 1920 x 1080 monitor at 0,0 with scale 1.5, the window is 540 x 930 and the
// margins 30 and 102, so the result is 1350,48. At scale 2 the height and margin need 1376 pixels,
// more than the monitor has, and top stays at 0.
Position widget_position(const MonitorInfo& m, double width, double height) {
  // In 64 bits, then clamped: saturated sizes must not overflow.
  const int64_t pw = round_to_i32(width * m.scale), ph = round_to_i32(height * m.scale);
  const int64_t mx = round_to_i32(20 * m.scale), my = round_to_i32(68 * m.scale);
  auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  const int64_t left = std::max(m.x, m.x + m.width - (pw + mx));
  const int64_t top = std::max(m.y, m.y + m.height - (ph + my));
  return Position{clamp32(left), clamp32(top)};
}

bool has_start_hidden_flag(const std::vector<std::string>& argv) {
  return std::any_of(argv.begin(), argv.end(),
                     [](const std::string& a) { return a == "--autostart" || a == "--minimized"; });
}

std::vector<std::string> deep_link_args(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  std::copy_if(argv.begin(), argv.end(), std::back_inserter(links),
               [](const std::string& a) { return a.starts_with("brolt://"); });
  return links;
}

// A line that is not a JSON array gives an empty list rather than an error, which
// on_second_instance treats as a launch without links.
std::vector<std::string> handed_over_args(std::string_view line) {
  std::vector<std::string> argv;
  auto value = parse_json(line);
  if (!value || !value->is_array()) return argv;
  for (const auto& a : *value) {
    if (a.is_string()) argv.push_back(a.get<std::string>());
  }
  return argv;
}

// The primary monitor is preferred, then the one the window is on. With neither known the window
// is only centred and its size is left alone.
void ShellWindows::place_widget_window(const std::string& label, double width, double height) {
  auto monitor = host_.primary_monitor();
  if (!monitor) monitor = host_.current_monitor(label);
  if (!monitor) {
    host_.center(label);
    return;
  }
  host_.set_inner_size(label, width, height);
  host_.set_outer_position(label, widget_position(*monitor, width, height));
}

// Priority returns to normal even when the main window is missing. The widget is sized and placed
// before it is shown, so it does not appear at an old position first.
void ShellWindows::show_main_window() {
  priority_.set(PriorityClass::Normal);
  if (!host_.exists(kMain)) return;
  // No border-colour attribute on this platform: the page draws its own edge.
  place_widget_window(kMain, 360, 620);
  host_.unminimize(kMain);
  host_.show(kMain);
  host_.emit_event(kVisibilityEvent, true);
  host_.emit_event(kVisibilityEvent, true);
  host_.set_always_on_top(kMain, true);
  host_.raise_and_focus(kMain);
}

Status ShellWindows::show_dashboard_window(const std::optional<std::string>& tab) {
  priority_.set(PriorityClass::Normal);
  if (!host_.exists(kDashboard)) {
    // A failed creation returns here, before any event or show request goes out.
    if (auto built = host_.create_dashboard(); !built)
      return fail("Failed to create dashboard window: " + built.error());
  }
  if (tab) host_.emit_event("set-active-tab", *tab);
  host_.show(kDashboard);
  host_.unminimize(kDashboard);
  host_.emit_event(kVisibilityEvent, true);
  host_.emit_event(kVisibilityEvent, true);
  host_.raise_and_focus(kDashboard);
  return {};
}

// No label means main. The priority is judged after the hide request, so that is_visible sees its
// result, and also when the window does not exist.
void ShellWindows::hide_window(const std::optional<std::string>& label) {
  const std::string name = label.value_or(kMain);
  if (host_.exists(name)) {
    host_.emit_event(kVisibilityEvent, false);
    host_.hide(name);
  }
  apply_process_priority();
}

// Minimizing main hides it, which can let the priority drop in gaming mode. A minimized dashboard
// still counts as visible and holds it at normal.
void ShellWindows::minimize_window(const std::optional<std::string>& label) {
  const std::string name = label.value_or(kMain);
  if (host_.exists(name)) {
    host_.emit_event(kVisibilityEvent, false);
    // The widget never sits minimized in the taskbar.
    if (name == kMain) {
      host_.hide(name);
    } else {
      host_.minimize(name);
    }
  }
  apply_process_priority();
}

// The request is answered by hiding, so the window can be shown again later without being rebuilt.
void ShellWindows::on_close_requested(const std::string& label) {
  host_.emit_event(kVisibilityEvent, false);
  host_.hide(label);
  apply_process_priority();
}

void ShellWindows::on_focused(const std::string&) {
  host_.emit_event(kVisibilityEvent, true);
  priority_.set(PriorityClass::Normal);
}

void ShellWindows::apply_process_priority() {
  // A missing window or a failed query counts as hidden; minimized is visible.
  const bool main_visible = host_.is_visible(kMain).value_or(false);
  const bool dashboard_visible = host_.is_visible(kDashboard).value_or(false);
  const bool idle = gaming_mode() && !main_visible && !dashboard_visible;
  priority_.set(idle ? PriorityClass::Idle : PriorityClass::Normal);
}

// Turning the mode on only stores the flag; the priority can drop at the next
// apply_process_priority, such as after a hide. Turning it off restores normal at once, since
// hidden windows may bring no further event to do so.
void ShellWindows::set_gaming_mode(bool enabled) {
  gaming_mode_.store(enabled, std::memory_order_relaxed);
  if (!enabled) priority_.set(PriorityClass::Normal);
}

void ShellWindows::choose_start_window(const std::vector<std::string>& argv) {
  if (!has_start_hidden_flag(argv)) {
    show_main_window();
    return;
  }
  if (!host_.exists(kMain)) return;
  host_.hide(kMain);
  host_.emit_event(kVisibilityEvent, false);
  apply_process_priority();
}

// Links go out before the widget is shown, and it is shown even without links. A start-hidden flag
// in these arguments has no effect here.
void ShellWindows::on_second_instance(const std::vector<std::string>& argv) {
  auto links = deep_link_args(argv);
  if (!links.empty()) host_.emit_event("deep-link://new-url", links);
  show_main_window();
}

// An unknown id does nothing and returns false.
bool ShellWindows::on_tray_menu(const std::string& id) {
  if (id == "show_dashboard") {
    (void)show_dashboard_window(std::nullopt);
  } else if (id == "show_widget") {
    show_main_window();
  } else if (id == "speedtest") {
    show_main_window();
    // show_main_window returns quietly when main is missing, so the check is repeated before the
    // test is triggered.
    if (host_.exists(kMain)) host_.emit_event("trigger-speed-test", nullptr);
  } else if (id == "quit") {
    return true;
  }
  return false;
}

void ShellWindows::on_tray_icon(TrayIconEvent event) {
  switch (event) {
    case TrayIconEvent::LeftClick: show_main_window(); break;
    case TrayIconEvent::LeftDoubleClick: (void)show_dashboard_window(std::nullopt); break;
    case TrayIconEvent::Other: break;
  }
}

}  // namespace brolt
