// The desktop program once the application object exists: the two windows,
// the page bridge's routing, the tray, second launches and the setup steps.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/shell_support/page_plugins.h"
#include "desktop/core/shell_support/shell_windows.h"
#include "desktop/manifest/access_control.h"
#include "desktop/shell/page_window.h"

class QMenu;
class QWebEngineProfile;

namespace brolt {

class AppSchemeHandler;

// WindowHost over the Qt windows. Calls from other threads are queued to the
// UI thread in order; visibility waits for its answer there.
class QtWindowHost : public WindowHost {
 public:
  explicit QtWindowHost(std::function<PageWindow*(const std::string&)> find,
                        std::function<void(const std::string&, const std::string&)> emit_all)
      : find_(std::move(find)), emit_all_(std::move(emit_all)) {}

  bool exists(const std::string& label) override;
  std::optional<bool> is_visible(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void minimize(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void raise_and_focus(const std::string& label) override;
  void set_always_on_top(const std::string& label, bool on) override;
  void set_inner_size(const std::string& label, double width, double height) override;
  void set_outer_position(const std::string& label, Position physical) override;
  void center(const std::string& label) override;
  std::optional<MonitorInfo> primary_monitor() override;
  std::optional<MonitorInfo> current_monitor(const std::string& label) override;
  Status create_dashboard() override;
  void emit_event(const std::string& event, const nlohmann::json& payload) override;
  std::optional<bool> is_minimized(const std::string& label) override;
  std::optional<bool> is_focused(const std::string& label) override;
  std::optional<std::string> title(const std::string& label) override;
  std::optional<double> scale_factor(const std::string& label) override;
  void close(const std::string& label) override;
  void start_dragging(const std::string& label) override;
  void emit_event_to(const std::string& label, const std::string& event, const nlohmann::json& payload) override;

 private:
  void on_ui(const std::string& label, std::function<void(PageWindow*)> fn);
  // Runs `ask` on the UI thread and waits for it.
  template <typename T>
  std::optional<T> ask_ui(const std::string& label, std::function<T(PageWindow*)> ask);

  std::function<PageWindow*(const std::string&)> find_;
  std::function<void(const std::string&, const std::string&)> emit_all_;
};

class ShellApp : public QObject {
  Q_OBJECT
 public:
  ShellApp(std::vector<std::string> argv, ProcessPriority& priority, const manifest::AccessControl& acl,
           AppSchemeHandler* scheme_handler);
  ~ShellApp() override;

  // Windows from the definitions; none is shown until the setup step chooses.
  void create_windows();
  // Returns an error text when a fatal step fails.
  Status setup();

  void set_dispatcher(CommandDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  ShellWindows& windows() { return *windows_; }
  void on_second_instance(const std::vector<std::string>& argv);
  // Sends an event to every page of every window; safe from any thread.
  void emit_all(const std::string& event, const std::string& payload_json);

 private:
  void handle_call(PageWindow* from, const QString& name, const QString& args, int id);
  Status build_tray();
  PageWindow* find(const std::string& label) const;

  std::vector<std::string> argv_;
  std::vector<std::string> startup_links_;
  const manifest::AccessControl& acl_;
  QWebEngineProfile* profile_;
  std::map<std::string, PageWindow*> windows_by_label_;
  std::unique_ptr<QtWindowHost> host_;
  std::unique_ptr<ShellWindows> windows_;
  std::unique_ptr<PagePlugins> plugins_;
  CommandDispatcher* dispatcher_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
};

}  // namespace brolt
