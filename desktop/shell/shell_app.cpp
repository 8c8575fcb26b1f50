/*
 * Runs the windows, page calls, events and tray on Qt's UI thread. ShellApp holds the profile, the
 * windows by label and the tray, while QtWindowHost turns requests that name a label into work on
 * the matching window. A page's call goes through handle_call to a plugin or to the dispatcher,
 * and the answer returns as a queued signal on that window's bridge. Requests by label do nothing
 * until create_windows has filled the map, and our pages' non-plugin commands are answered "not
 * found" until set_dispatcher has run.
 */
#include "desktop/shell/shell_app.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QScreen>
#include <QThread>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <unistd.h>
#include <cstdio>
#include <iostream>

#include "common/json_util.h"
#include "common/json_writer.h"
#include "common/paths.h"
#include "common/sqlite.h"
#include "desktop/core/shell_support/desktop_setup.h"
#include "desktop/core/shell_support/page_settings.h"
#include "desktop/manifest/app_config.h"
#include "desktop/manifest/app_icon.h"
#include "desktop/shell/app_scheme.h"
#include "desktop/shell/folder_picker.h"
#include "desktop/shell/private_folder.h"
#include "platform/autostart.h"

namespace brolt {

namespace {

bool on_ui_thread() { return QThread::currentThread() == qApp->thread(); }

// Runs `fn` on the UI thread: directly when already there, else queued in
// order behind earlier requests.
void post_to_ui(std::function<void()> fn) {
  // A call made on the UI thread runs at once, so it can overtake requests that other threads have
  // queued.
  if (on_ui_thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
  }
}

// Qt gives the geometry in device-independent pixels, and each value is multiplied by the scale: a
// width of 1280 at scale 1.5 becomes 1920. A null screen gives nullopt.
std::optional<MonitorInfo> monitor_of(QScreen* screen) {
  if (!screen) return std::nullopt;
  const double dpr = screen->devicePixelRatio();
  const QRect g = screen->geometry();
  return MonitorInfo{dpr, std::llround(g.x() * dpr), std::llround(g.y() * dpr), std::llround(g.width() * dpr),
                     std::llround(g.height() * dpr)};
}

// A resource that cannot be opened gives an empty string, with no error reported.
QString read_resource(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

}  // namespace

// The window is looked up when the work runs, not when it is requested, and an unknown label drops
// the request silently. Label and function are captured by value because the caller may have
// returned by then.
void QtWindowHost::on_ui(const std::string& label, std::function<void(PageWindow*)> fn) {
  post_to_ui([this, label, fn = std::move(fn)] {
    if (auto* w = find_(label)) fn(w);
  });
}

bool QtWindowHost::exists(const std::string& label) { return find_(label) != nullptr; }

std::optional<bool> QtWindowHost::is_visible(const std::string& label) {
  std::optional<bool> answer;
  auto ask = [&] {
    if (auto* w = find_(label)) answer = w->isVisible();
  };
  // A blocking queued call from the UI thread to itself would deadlock, so that case runs
  // directly. From another thread the wait also keeps `answer` alive while `ask` writes to it.
  if (on_ui_thread()) {
    ask();
  } else {
    QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
  }
  // Still nullopt when no window has the label, which differs from false for a hidden window.
  return answer;
}

void QtWindowHost::show(const std::string& label) {
  on_ui(label, [](PageWindow* w) { w->show(); });
}
void QtWindowHost::hide(const std::string& label) {
  on_ui(label, [](PageWindow* w) { w->hide(); });
}
void QtWindowHost::minimize(const std::string& label) {
  on_ui(label, [](PageWindow* w) { w->showMinimized(); });
}

void QtWindowHost::unminimize(const std::string& label) {
  on_ui(label, [](PageWindow* w) {
    // Clears only the minimized bit, so a window that was maximized before comes back maximized.
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  });
}

// raise() only changes the stacking order; activateWindow() is what asks for keyboard focus.
void QtWindowHost::raise_and_focus(const std::string& label) {
  on_ui(label, [](PageWindow* w) {
    w->raise();
    w->activateWindow();
  });
}

void QtWindowHost::set_always_on_top(const std::string& label, bool on) {
  on_ui(label, [on](PageWindow* w) {
    // Changing a window flag makes Qt hide the window, so a flag that already has the wanted value
    // is left alone.
    if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
    const bool visible = w->isVisible();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    // Undoes the hiding caused by setWindowFlag; a window that was hidden before stays hidden.
    if (visible) w->show();
  });
}

void QtWindowHost::set_inner_size(const std::string& label, double width, double height) {
  on_ui(label, [width, height](PageWindow* w) {
    const QSize size(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    // Equal limits mark a window made with setFixedSize. resize() would be held to the old size
    // there, so both limits have to move with it.
    if (w->minimumSize() == w->maximumSize())
      w->setFixedSize(size);
    else
      w->resize(size);
  });
}

void QtWindowHost::set_outer_position(const std::string& label, Position p) {
  on_ui(label, [p](PageWindow* w) {
    // The position comes in physical pixels but move() takes device-independent ones: x 300 at
    // scale 1.5 becomes 200. Without a screen the scale counts as 1.
    const double dpr = w->screen() ? w->screen()->devicePixelRatio() : 1.0;
    w->move(static_cast<int>(std::lround(p.x / dpr)), static_cast<int>(std::lround(p.y / dpr)));
  });
}

void QtWindowHost::center(const std::string& label) {
  on_ui(label, [](PageWindow* w) {
    if (auto* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen()) {
      // Subtracts the middle of the window from the middle of the screen. On a 1920x1080 screen at
      // 0,0 a 400x300 window gets (959,539) - (199,149) = (760,390).
      w->move(s->geometry().center() - w->rect().center());
    }
  });
}

std::optional<MonitorInfo> QtWindowHost::primary_monitor() {
  std::optional<MonitorInfo> m;
  auto ask = [&] { m = monitor_of(QGuiApplication::primaryScreen()); };
  if (on_ui_thread())
    ask();
  else
    QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
  return m;
}

std::optional<MonitorInfo> QtWindowHost::current_monitor(const std::string& label) {
  std::optional<MonitorInfo> m;
  auto ask = [&] {
    // An unknown label and a window without a screen both end as nullopt.
    if (auto* w = find_(label)) m = monitor_of(w->screen());
  };
  if (on_ui_thread())
    ask();
  else
    QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
  return m;
}

Status QtWindowHost::create_dashboard() {
  // Both windows are built at start from their definitions and never destroyed.
  return fail("the window definitions were not built");
}

// The payload is turned into text on the calling thread; emit_all then moves the delivery to the
// UI thread.
void QtWindowHost::emit_event(const std::string& event, const nlohmann::json& payload) {
  emit_all_(event, json_text(payload).text);
}

// The caller sleeps until the UI thread's event loop has run the question, so it must not hold a
// lock that the UI thread may be waiting for. An unknown label gives nullopt. The template can
// live in this file because it is private and used only by the methods below.
template <typename T>
std::optional<T> QtWindowHost::ask_ui(const std::string& label, std::function<T(PageWindow*)> ask) {
  std::optional<T> answer;
  auto run = [&] {
    if (auto* w = find_(label)) answer = ask(w);
  };
  if (on_ui_thread()) {
    run();
  } else {
    QMetaObject::invokeMethod(qApp, run, Qt::BlockingQueuedConnection);
  }
  return answer;
}

std::optional<bool> QtWindowHost::is_minimized(const std::string& label) {
  return ask_ui<bool>(label, [](PageWindow* w) { return w->isMinimized(); });
}
std::optional<bool> QtWindowHost::is_focused(const std::string& label) {
  return ask_ui<bool>(label, [](PageWindow* w) { return w->isActiveWindow(); });
}
std::optional<std::string> QtWindowHost::title(const std::string& label) {
  return ask_ui<std::string>(label, [](PageWindow* w) { return w->windowTitle().toStdString(); });
}
std::optional<double> QtWindowHost::scale_factor(const std::string& label) {
  return ask_ui<double>(label, [](PageWindow* w) { return w->devicePixelRatioF(); });
}

// Ends up in PageWindow::closeEvent, which ignores the event and tells the close handler, so the
// window object and its map entry survive.
void QtWindowHost::close(const std::string& label) {
  on_ui(label, [](PageWindow* w) { w->close(); });
}

void QtWindowHost::start_dragging(const std::string& label) {
  on_ui(label, [](PageWindow* w) {
    // windowHandle() is null until the widget has a native window, and then there is nothing to
    // drag.
    if (auto* handle = w->windowHandle()) handle->startSystemMove();
  });
}

void QtWindowHost::emit_event_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  // The text is made in the capture, before queueing, so the queued work does not refer to the
  // caller's payload.
  on_ui(label, [event, json = json_text(payload).text](PageWindow* w) {
    emit w->bridge()->event(QString::fromStdString(event), QString::fromStdString(json));
  });
}

// startup_links_ reads the member argv_, since the parameter has been moved from; this relies on
// argv_ being declared first. `acl` is kept by reference and must outlive this object.
ShellApp::ShellApp(std::vector<std::string> argv, ProcessPriority& priority, const manifest::AccessControl& acl,
                   AppSchemeHandler* scheme_handler)
    : argv_(std::move(argv)), startup_links_(deep_link_args(argv_)), acl_(acl) {
  // One persistent profile for both windows: shared local storage,
  // storage events and BroadcastChannel. It holds the backend sign-in
  // session, so it lives in a folder only this user can enter; when that
  // cannot be had, the pages run on a profile kept in memory only.
  const fs::path store_dir = user_data_dir() / "webview";
  // The parent is tested first, and && stops there on failure, so no store is made inside a folder
  // that could not be closed to others.
  if (ensure_private_folder(user_data_dir()) && ensure_private_folder(store_dir)) {
    profile_ = new QWebEngineProfile(QStringLiteral("brolt"), this);
    const QString store = QString::fromStdString(store_dir.string());
    profile_->setPersistentStoragePath(store);
    profile_->setCachePath(store + "/cache");
  } else {
    std::cerr << "The page store " << store_dir
              << " is not a private folder of this user; pages keep nothing on disk.\n";
    profile_ = new QWebEngineProfile(this);
  }
  profile_->installUrlSchemeHandler(QByteArray(manifest::kPageScheme.data(), manifest::kPageScheme.size()),
                                    scheme_handler);

  // Scripts added here run before the page's own, in the same JavaScript world, so the page can
  // use what they define. Subframes do not get them.
  auto add_script = [this](const QString& name, const QString& source) {
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile_->scripts()->insert(script);
  };
  add_script("qwebchannel", read_resource(":/qtwebchannel/qwebchannel.js"));
  add_script("brolt-page-settings", QString::fromStdString(page_settings_script()));
  add_script("brolt-page-api", read_resource(":/brolt/page_api.js"));

  // The host calls find each time it needs a window, so it can be built while the map is still
  // empty.
  host_ = std::make_unique<QtWindowHost>([this](const std::string& l) { return find(l); },
                                         [this](const std::string& e, const std::string& p) { emit_all(e, p); });
  windows_ = std::make_unique<ShellWindows>(*host_, priority);
  plugins_ = std::make_unique<PagePlugins>(PagePlugins{*host_, acl_, startup_links_, [](const std::string& url) {
                                                         QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
                                                       }});
}

ShellApp::~ShellApp() {
  // Pages go before the profile they use.
  for (auto& [label, w] : windows_by_label_) delete w;
  // Emptied so that find() gives null, not a deleted window, while the remaining members are
  // destroyed.
  windows_by_label_.clear();
  // The menu has no parent and setContextMenu does not take ownership, so it is deleted by hand;
  // it is null if the tray was never built. The tray icon and the profile are children of this
  // object and go with it.
  delete tray_menu_;
}

PageWindow* ShellApp::find(const std::string& label) const {
  auto it = windows_by_label_.find(label);
  return it == windows_by_label_.end() ? nullptr : it->second;
}

void ShellApp::create_windows() {
  PageWindow::Handlers handlers{
      [this](PageWindow* w, const QString& n, const QString& a, int id) { handle_call(w, n, a, id); },
      [this](const std::string& label) { windows_->on_close_requested(label); },
      [this](const std::string& label) { windows_->on_focused(label); },
  };
  const QUrl page(QString::fromUtf8(manifest::kPageOrigin.data(), manifest::kPageOrigin.size()) + "/index.html");
  for (const auto& def : manifest::window_definitions()) {
    if (!def.create) continue;
    auto* w = new PageWindow(def, profile_, handlers);
    w->setWindowIcon(QIcon(QPixmap::fromImage(
        QImage(manifest::app_icon_rgba().data(), manifest::kIconSize, manifest::kIconSize, QImage::Format_RGBA8888))));
    // Must come before center(), which finds the window through this map and would otherwise do
    // nothing.
    windows_by_label_[def.label] = w;
    w->load(page);
    if (def.center) host_->center(def.label);
  }
}

void ShellApp::emit_all(const std::string& event, const std::string& payload_json) {
  // Event and payload are copied into the queued work, and the map is walked on the UI thread,
  // where create_windows fills it.
  post_to_ui([this, event, payload_json] {
    for (auto& [label, w] : windows_by_label_) {
      emit w->bridge()->event(QString::fromStdString(event), QString::fromStdString(payload_json));
    }
  });
}

void ShellApp::handle_call(PageWindow* from, const QString& qname, const QString& qargs, int id) {
  auto* bridge = from->bridge();
  // Can be called from a worker thread: the signal is always emitted later on the bridge's own
  // thread, so a reply never arrives inside the call it answers. The id lets the page match the
  // reply to its call.
  auto answer = [bridge, id](bool ok, std::string json) {
    QMetaObject::invokeMethod(
        bridge, [bridge, id, ok, json = std::move(json)] { emit bridge->reply(id, ok, QString::fromStdString(json)); },
        Qt::QueuedConnection);
  };
  const std::string name = qname.toStdString();
  // The caller's identity comes from the view that delivered the message.
  manifest::CallerIdentity caller{from->label(), from->label(), is_app_origin(from->page()->url())};
  // Plugin commands run right here on the UI thread, ahead of the origin test below, so
  // run_page_plugin is given the caller's identity, including whether its origin is ours.
  if (manifest::AccessControl::is_plugin_command(name)) {
    auto args = parse_json(qargs.toStdString()).value_or(nlohmann::json::object());
    // Valid JSON of another kind, such as [1], is replaced by an empty object, just like text that
    // does not parse.
    if (!args.is_object()) args = nlohmann::json::object();
    auto result = run_page_plugin(*plugins_, name, args, caller);
    return result ? answer(true, json_text(*result).text) : answer(false, json_quote(result.error()));
  }
  if (!caller.origin_local) { return answer(false, json_quote("Command " + name + " not allowed from this page")); }
  if (!dispatcher_) return answer(false, json_quote("Command " + name + " not found"));
  // Only unparsable text becomes an empty object here; unlike for plugins, a value such as [1] is
  // passed on as it is.
  auto args = parse_json(qargs.toStdString()).value_or(nlohmann::json::object());
  // Failures reach the page as a plain string.
  dispatcher_->dispatch(CommandRequest{name, std::move(args), from->label()},
                        [answer](CommandAnswer a) { answer(a.ok, a.ok ? std::move(a.value) : json_quote(a.value)); });
}

Status ShellApp::build_tray() {
  tray_menu_ = new QMenu();
  const std::pair<const char*, const char*> items[] = {
      {"show_dashboard", "Open Brolt Dashboard"},
      {"show_widget", "Open Brolt Widget"},
      {"speedtest", "Run Speed Test Now"},
      {"quit", "Quit Brolt"},
  };
  for (const auto& [id, text] : items) {
    QAction* action = tray_menu_->addAction(QString::fromUtf8(text));
    action->setObjectName(id);
    // The id is copied into the lambda as a string, because the loop variable is gone when the
    // action fires. A true result from on_tray_menu means the program should quit.
    connect(action, &QAction::triggered, this, [this, id = std::string(id)] {
      if (windows_->on_tray_menu(id)) {
        // Quit at once: every shared file is written whole by rename, and
        // SQLite's log keeps usage.db whole, so stopping here loses nothing
        // half-written.
        stop_db_statements();
        // _exit skips the usual flushing of stdio along with destructors and exit handlers, so
        // buffered output is written out by hand.
        std::fflush(nullptr);
        ::_exit(0);
      }
    });
  }
  // QImage only wraps the icon bytes without copying them, so they must stay valid until the
  // pixmap has been made.
  const QImage image(manifest::app_icon_rgba().data(), manifest::kIconSize, manifest::kIconSize,
                     QImage::Format_RGBA8888);
  tray_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image)), this);
  tray_->setObjectName("main-tray");
  tray_->setToolTip(QString::fromUtf8("Brolt \u2014 Kernel Network Intelligence"));
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
      case QSystemTrayIcon::Trigger: windows_->on_tray_icon(TrayIconEvent::LeftClick); break;
      case QSystemTrayIcon::DoubleClick: windows_->on_tray_icon(TrayIconEvent::LeftDoubleClick); break;
      // Middle clicks and context menu requests land here too.
      default: windows_->on_tray_icon(TrayIconEvent::Other); break;
    }
  });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::cerr << "No system tray is running; the tray icon shows once one starts.\n";
  }
  tray_->show();
  return {};
}

// Supplies the steps that need Qt as callbacks and leaves running them to run_desktop_setup. Its
// error is returned unchanged, and main then ends with status 1.
Status ShellApp::setup() {
  DesktopSetup steps;
  steps.emit_all = [this](const std::string& event, const std::string& payload) { emit_all(event, payload); };
  steps.build_tray = [this] { return build_tray(); };
  steps.install_folder_picker = [] { install_qt_folder_picker(); };
  return run_desktop_setup(*windows_, argv_, steps);
}

// The later launch's arguments go straight to the window rules; argv_ keeps those of the first
// launch.
void ShellApp::on_second_instance(const std::vector<std::string>& argv) { windows_->on_second_instance(argv); }

}  // namespace brolt
