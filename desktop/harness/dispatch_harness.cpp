// brolt-dispatch-harness: the desktop program without its toolkit, driven by
// lines of JSON, so page tests in a real browser reach the real command
// bodies. It installs every body the program installs and runs the program's
// own set-up; windows, tray-less priority, folder picker, "show in folder" and
// the opener are headless stand-ins that write out what they were asked.
//
// Arguments: the program's own (--autostart, --minimized, brolt:// links), and
// --loopback-downloads, which lets the downloader fetch from loopback servers.
// First line out, once set up:  {"ready":true,"page_settings":{...},"page_script":"..."}
// Request, one per line:        {"id":1,"window":"main","command":"get_brolt_config","args":{}}
//   "command" may be a page plugin call ("plugin:event|emit", "plugin:window|hide"...).
//   "window" defaults to "main" and "args" to {}.
// Answer, one per line:         {"id":1,"ok":true,"value":...} or {"id":1,"ok":false,"error":"..."}
// Also out, unasked:            {"event":"name","payload":...[,"window":"dashboard"]}
//                               {"op":"hide","window":"dashboard"} and other recorded operations
// Everything the program itself prints goes to standard error.
// Control line in:              {"pick_folder":"/some/dir"} (or null) answers the next folder pick.
//                               {"second_instance":["brolt://..."]} is a later launch with these
//                               arguments, handed to the running program.
// Answers come in the order the calls finish. At the end of input the harness
// waits for every call that will answer, then exits.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/json_util.h"
#include "common/json_writer.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "desktop/core/downloader/downloader_state.h"
#include "desktop/core/shell_support/desktop_setup.h"
#include "desktop/core/shell_support/page_plugins.h"
#include "desktop/core/shell_support/page_settings.h"
#include "desktop/core/shell_support/shell_commands.h"
#include "desktop/harness/headless_shell.h"
#include "desktop/manifest/access_control.h"
#include "platform/autostart.h"
#include "platform/registry.h"

using namespace brolt;

namespace {

// Calls that will still answer; the end of input waits for them.
class InFlight {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> args(argv, argv + argc);
  // The product refuses loopback and private addresses; page tests download
  // from servers of their own on loopback.
  if (auto it = std::find(args.begin(), args.end(), "--loopback-downloads"); it != args.end()) {
    args.erase(it);
    DownloaderSettings settings;
    settings.policy = loopback_allowed_policy();
    make_downloader_shared(std::move(settings));
  }
  // Standard output carries the answers alone: the program's own log lines
  // (which it prints to standard output) go to standard error instead.
  std::FILE* answers = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (!answers || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("brolt-dispatch-harness: standard output");
    return 1;
  }
  LineOut out(answers);
  InFlight in_flight;

  auto windows_host = std::make_unique<HeadlessWindows>(out);
  RecordingPriority priority(out);
  ShellWindows windows(*windows_host, priority);
  windows_host->on_close([&windows](const std::string& label) { windows.on_close_requested(label); });

  auto picker = std::make_shared<ScriptedFolderPicker>(out);
  set_file_revealer(std::make_shared<RecordingRevealer>(out));
  set_file_opener(std::make_shared<RecordingOpener>(out));

  auto autostart = make_autostart_store();
  auto registry_store = make_system_registry();
  ShellCommandContext commands{windows, *autostart, *registry_store, [&out, &in_flight] {
                                 // The program restarts and never answers: so does this call.
                                 out.write({{"op", "restart"}});
                                 in_flight.done();
                                 for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
                               }};
  auto command_registry = std::make_shared<CommandRegistry>();
  install_core_command_bodies(*command_registry);
  install_shell_commands(*command_registry, commands);
  // Never destroyed, as in the program: some bodies block for a long time.
  auto* dispatcher = new CommandDispatcher(command_registry);

  const manifest::AccessControl acl(manifest::host_scope_settings(manifest::deployment_hosts()));
  PagePlugins plugins{*windows_host, acl, deep_link_args(args), [&out](const std::string& url) {
                        out.write({{"op", "open_url"}, {"url", url}});
                      }};

  DesktopSetup steps;
  steps.emit_all = [&out](const std::string& event, const std::string& payload) { out.write_event(event, payload); };
  steps.install_folder_picker = [picker] { set_folder_picker(picker); };
  // A test run must not register handlers or start a service on the machine.
  steps.register_link_handler = false;
  steps.start_service = false;
  if (auto s = run_desktop_setup(windows, args, steps); !s) {
    std::cerr << "desktop setup failed: " << s.error() << "\n";
    return 1;
  }
  out.write({{"ready", true}, {"page_settings", page_settings()}, {"page_script", page_settings_script()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = parse_json(line).value_or(nullptr);
    if (request.is_object() && request.contains("pick_folder")) {
      const auto& v = request["pick_folder"];
      picker->queue(v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt);
      continue;
    }
    if (request.is_object() && request.contains("second_instance") && request["second_instance"].is_array()) {
      std::vector<std::string> later{"desktop"};
      for (const auto& a : request["second_instance"])
        if (a.is_string()) later.push_back(a.get<std::string>());
      windows.on_second_instance(later);
      continue;
    }
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
      out.write(
          {{"id", nullptr}, {"ok", false}, {"error", "bad request: expected an object with a string \"command\""}});
      continue;
    }
    const nlohmann::json id = request.contains("id") ? request["id"] : nlohmann::json(nullptr);
    const std::string name = request["command"].get<std::string>();
    std::string label = "main";
    if (auto it = request.find("window"); it != request.end() && it->is_string()) label = it->get<std::string>();
    nlohmann::json call_args = nlohmann::json::object();
    if (auto it = request.find("args"); it != request.end()) call_args = *it;

    auto answer = [&out, id](bool ok, const nlohmann::json& value_or_error) {
      nlohmann::ordered_json doc{{"id", id}, {"ok", ok}};
      doc[ok ? "value" : "error"] = value_or_error;
      out.write(doc);
    };

    if (manifest::AccessControl::is_plugin_command(name)) {
      // The pages are the program's own: their origin is trusted here.
      if (!call_args.is_object()) call_args = nlohmann::json::object();
      auto result = run_page_plugin(plugins, name, call_args, {label, label, true});
      result ? answer(true, *result) : answer(false, result.error());
      continue;
    }
    in_flight.add();
    dispatcher->dispatch(CommandRequest{name, std::move(call_args), label},
                         [&out, &in_flight, id_json = json_text(id).text](const CommandAnswer& a) {
                           // The value is the body's JSON text as the page receives it.
                           JsonWriter w;
                           w.begin_object().key("id").raw(id_json).field("ok", a.ok);
                           if (a.ok) {
                             w.key("value").raw(a.value);
                           } else {
                             w.field("error", a.value);
                           }
                           w.end_object();
                           out.write_line(w.text());
                           in_flight.done();
                         });
  }
  in_flight.wait_idle();
  std::fflush(nullptr);
  // Pools may still hold bodies that never answer (a restart): leave them.
  std::_Exit(0);
} catch (const std::exception& e) {
  std::cerr << "dispatch harness: " << e.what() << "\n";
  return 1;
}
