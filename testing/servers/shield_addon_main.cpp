// The shield add-on stand-in as the add-on's own program, so that a start of
// its executable can be followed end to end. Started as the add-on is:
//   brolt-test-shield-addon --daemon [--profile ID]
// It answers on the port of $BROLT_SHIELD_API_URL (else 52142), registers
// its own logon task on POST /autostart, and, for tests, writes its process
// id and arguments as JSON to $BROLT_SHIELD_ADDON_RUN_FILE, names its running
// profile $BROLT_SHIELD_ADDON_PROFILE_NAME when set, and ends by itself after
// $BROLT_SHIELD_ADDON_LIFETIME_SECS.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"
#include "platform/autostart.h"
#include "platform/logon_task.h"
#include "testing/servers/shield_addon_server.h"

namespace {

int api_port() {
  auto url = brolt::env_text("BROLT_SHIELD_API_URL");
  if (!url) return 52142;
  size_t colon = url->rfind(':');
  if (colon == std::string::npos) return 52142;
  int port = std::atoi(url->c_str() + colon + 1);
  return port > 0 ? port : 52142;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> profile;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--profile") profile = i + 1 < args.size() ? args[i + 1] : "";
  }
  if (args.empty() || args[0] != "--daemon") {
    std::fprintf(stderr, "usage: brolt-test-shield-addon --daemon [--profile ID]\n");
    return 2;
  }

  // Written before the API answers, so whoever waits for an answer finds it.
  if (auto run_file = brolt::env_text("BROLT_SHIELD_ADDON_RUN_FILE")) {
    nlohmann::json record{{"pid", ::getpid()}, {"args", args}};
    (void)brolt::write_file_atomic(*run_file, record.dump());
  }
  std::optional<brolt::test::ShieldAddonServer> server;
  try {
    server.emplace(api_port());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  brolt::test::ShieldAddonState state;
  state.running = true;
  state.profile = profile && !profile->empty() ? *profile : "universal";
  state.profile_name = brolt::env_text("BROLT_SHIELD_ADDON_PROFILE_NAME");
  server->set_state(state);

  auto self = brolt::own_executable_path();
  server->on_autostart([self](bool enabled, std::optional<std::string> task_profile) {
    auto& tasks = brolt::system_logon_tasks();
    if (!enabled) {
      (void)tasks.remove("BroltDpiShield");
      return;
    }
    if (!self) return;
    std::vector<std::string> task_args{"--daemon"};
    if (task_profile) {
      task_args.push_back("--profile");
      task_args.push_back(*task_profile);
    }
    (void)tasks.create({"BroltDpiShield", *self, task_args, false});
  });

  if (auto lifetime = brolt::env_text("BROLT_SHIELD_ADDON_LIFETIME_SECS")) {
    std::thread([secs = std::atoi(lifetime->c_str())] {
      std::this_thread::sleep_for(std::chrono::seconds(secs));
      std::_Exit(0);
    }).detach();
  }
  server->wait();
  return 0;
}
