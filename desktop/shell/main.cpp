// The desktop program: a tray program with two windows showing the pages.
#include <QApplication>
#include <QProcess>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/local_zone.h"
#include "common/paths.h"
#include "common/sqlite.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/shell_support/shell_commands.h"
#include "desktop/core/shell_support/start_checks.h"
#include "desktop/core/shell_support/webview_arguments.h"
#include "desktop/manifest/access_control.h"
#include "desktop/manifest/app_config.h"
#include "desktop/manifest/asset_provider.h"
#include "desktop/shell/app_scheme.h"
#include "desktop/shell/shell_app.h"
#include "desktop/shell/single_instance.h"
#include "platform/autostart.h"
#include "platform/priority.h"
#include "platform/registry.h"

using namespace brolt;

namespace {

struct Context {
  manifest::DeploymentHosts hosts;
  std::string csp;
  std::unique_ptr<manifest::AccessControl> acl;
};

Context build_context() {
  Context c;
  c.hosts = manifest::deployment_hosts();
  c.csp = manifest::content_security_policy(c.hosts);
  c.acl = std::make_unique<manifest::AccessControl>(manifest::host_scope_settings(c.hosts));
  return c;
}

// While the toolkit opens the display, its messages wait here: a display it
// cannot reach ends the program with one line of ours (the toolkit would
// abort), and otherwise they go on to the usual handler.
std::mutex held_mutex;
std::vector<std::tuple<QtMsgType, std::string, QString>> held_messages;

void hold_start_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "%s\n", unreachable_display_line().c_str());
    std::fflush(stderr);
    ::_exit(kNoDisplayStatus);
  }
  std::lock_guard lock(held_mutex);
  held_messages.emplace_back(type, context.category ? context.category : "", message);
}

void release_start_messages(QtMessageHandler usual) {
  qInstallMessageHandler(usual);
  std::lock_guard lock(held_mutex);
  for (const auto& [type, category, message] : held_messages)
    usual(type, QMessageLogContext(nullptr, 0, nullptr, category.c_str()), message);
  held_messages.clear();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: no library's time conversion reads the machine's zone file.
  settle_libc_zone();
  // The toolkit and the page engine read the XDG folders themselves, and
  // would take a relative one from the working folder.
  drop_ignored_xdg_values();
  std::vector<std::string> args(argv, argv + argc);
  if (asks_for_usage(args)) {
    std::fputs(desktop_usage().c_str(), stdout);
    return 0;
  }
  if (auto line = missing_display_line()) {
    std::fprintf(stderr, "%s\n", line->c_str());
    return kNoDisplayStatus;
  }
  const bool gpu = gpu_rendering_available();
  if (!gpu) set_software_rendering_variables();
  set_webview_browser_arguments(gpu);
  // Chromium refuses its sandbox as root.
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX")) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  Context context;
  try {
    context = build_context();
  } catch (const std::exception& e) {
    std::cerr << "creating the generated configuration failed during creation: " << e.what() << "\n";
    return 101;
  }

  register_app_scheme();
  const QtMessageHandler usual = qInstallMessageHandler(hold_start_message);
  QApplication app(argc, argv);
  release_start_messages(usual);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QString::fromUtf8(manifest::kProductName.data()));
  QApplication::setApplicationVersion(QString::fromUtf8(manifest::kVersion.data()));

  SingleInstance single;
  if (single.hand_off(args)) return 0;

  auto priority = make_process_priority();
  auto autostart = make_autostart_store();
  auto registry = make_system_registry();
  auto* scheme = new AppSchemeHandler(manifest::embedded_assets(), context.csp, &app);
  auto shell = std::make_unique<ShellApp>(args, *priority, *context.acl, scheme);

  ShellCommandContext commands{shell->windows(), *autostart, *registry, [&] {
                                 QMetaObject::invokeMethod(
                                     &app,
                                     [&] {
                                       // Let go of the single-instance socket first, or the new
                                       // process would hand its arguments to this ending one.
                                       single.release();
                                       QStringList rest;
                                       for (size_t i = 1; i < args.size(); ++i) rest << QString::fromStdString(args[i]);
                                       if (auto exe = own_executable_path())
                                         QProcess::startDetached(QString::fromStdString(exe->string()), rest);
                                       QCoreApplication::exit(0);
                                     },
                                     Qt::QueuedConnection);
                                 // The call is never answered: the process ends.
                                 for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                               }};
  auto command_registry = std::make_shared<CommandRegistry>();
  install_core_command_bodies(*command_registry);
  install_shell_commands(*command_registry, commands);
  // Never destroyed: its pools wait for running calls, and some block for
  // minutes (downloads, consent prompts) or forever (restart).
  static AppHandle app_handle;  // the system's notifications
  auto* dispatcher = new CommandDispatcher(command_registry, &app_handle);
  shell->set_dispatcher(dispatcher);

  single.listen([&](const std::vector<std::string>& later) { shell->on_second_instance(later); });
  shell->create_windows();
  if (auto s = shell->setup(); !s) {
    std::cerr << "desktop setup failed: " << s.error() << "\n";
    return 1;
  }
  const int code = app.exec();
  // Whatever a command still reads ends; the pages go first so the shared
  // profile writes out its storage.
  stop_db_statements();
  shell.reset();
  std::fflush(nullptr);
  ::_exit(code);
}
