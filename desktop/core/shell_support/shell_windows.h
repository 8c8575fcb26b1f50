// The desktop's two windows, tray handlers, second launches and the priority
// rule, over an abstract window layer so the logic runs without a display.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/priority.h"

namespace brolt {

struct MonitorInfo {
  double scale = 1.0;             // DPI / 96
  int64_t x = 0, y = 0;           // top-left of the full area, physical pixels
  int64_t width = 0, height = 0;  // full area, physical pixels
};

struct Position {
  int32_t x = 0, y = 0;
  bool operator==(const Position&) const = default;
};

// Requests to the toolkit. Implementations run them on the UI thread in the
// order they are made; is_visible waits for its answer.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(const std::string& label) = 0;
  // Nothing when the window is missing or the query fails.
  virtual std::optional<bool> is_visible(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void minimize(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void raise_and_focus(const std::string& label) = 0;
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  virtual void set_inner_size(const std::string& label, double width, double height) = 0;
  virtual void set_outer_position(const std::string& label, Position physical) = 0;
  virtual void center(const std::string& label) = 0;
  virtual std::optional<MonitorInfo> primary_monitor() = 0;
  virtual std::optional<MonitorInfo> current_monitor(const std::string& label) = 0;
  // Builds the dashboard when it is missing.
  virtual Status create_dashboard() = 0;
  // To every open page of every window.
  virtual void emit_event(const std::string& event, const nlohmann::json& payload) = 0;

  // What a page may ask of its own window (see page_plugins.h); nothing when
  // the window is missing.
  virtual std::optional<bool> is_minimized(const std::string& label) = 0;
  virtual std::optional<bool> is_focused(const std::string& label) = 0;
  virtual std::optional<std::string> title(const std::string& label) = 0;
  virtual std::optional<double> scale_factor(const std::string& label) = 0;
  // The toolkit's close, which the program turns into hiding to the tray.
  virtual void close(const std::string& label) = 0;
  virtual void start_dragging(const std::string& label) = 0;
  // To the pages of one window only.
  virtual void emit_event_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
};

// Rounds half away from zero into i32, saturating; NaN gives 0.
int32_t round_to_i32(double value);

// The bottom-right placement of a width x height (logical) window on `monitor`:
// 20 and 68 logical pixels from the right and bottom edges of its full area,
// never left of or above its top-left corner.
Position widget_position(const MonitorInfo& monitor, double width, double height);

// "--autostart" or "--minimized", exact, anywhere in argv (argv[0] included).
bool has_start_hidden_flag(const std::vector<std::string>& argv);

// The arguments that begin with "brolt://", in order.
std::vector<std::string> deep_link_args(const std::vector<std::string>& argv);

// The arguments a later launch handed over, from the line it sent (a JSON
// array of strings): its strings in order, anything else dropped.
std::vector<std::string> handed_over_args(std::string_view line);

enum class TrayIconEvent { LeftClick, LeftDoubleClick, Other };

class ShellWindows {
 public:
  ShellWindows(WindowHost& host, ProcessPriority& priority) : host_(host), priority_(priority) {}

  void show_main_window();
  Status show_dashboard_window(const std::optional<std::string>& tab);
  void hide_window(const std::optional<std::string>& label);
  void minimize_window(const std::optional<std::string>& label);
  void on_close_requested(const std::string& label);
  void on_focused(const std::string& label);
  void apply_process_priority();

  // The start-up window choice.
  void choose_start_window(const std::vector<std::string>& argv);
  // A later launch's arguments, handed over by the single-instance channel.
  void on_second_instance(const std::vector<std::string>& argv);

  // Returns true when the program must quit.
  bool on_tray_menu(const std::string& id);
  void on_tray_icon(TrayIconEvent event);

  bool gaming_mode() const { return gaming_mode_.load(std::memory_order_relaxed); }
  void set_gaming_mode(bool enabled);

 private:
  void place_widget_window(const std::string& label, double width, double height);

  WindowHost& host_;
  ProcessPriority& priority_;
  std::atomic<bool> gaming_mode_{false};
};

}  // namespace brolt
