// Bodies of the shield add-on's commands: control, autostart, autotune and
// the reachability probe.
#include "desktop/core/network/shield_commands.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/network/shield_autostart.h"
#include "desktop/core/network/shield_autotune.h"
#include "desktop/core/network/shield_probe.h"

namespace brolt {
namespace {

// Shared ending for the commands that answer with a status: a failure passes its error text on, a
// success becomes JSON.
Result<JsonText> status_answer(const Result<ShieldStatus>& status) {
  if (!status) return fail(status.error());
  return to_json(*status);
}

}  // namespace

// Each body captures make_env by value, because the bodies are called after this function has
// returned and the reference may be gone by then. A body builds its own ShieldEnv on the stack and
// passes it by reference, so it lives exactly as long as that one call.
void install_shield_commands(CommandRegistry& registry, const ShieldEnvFactory& make_env) {
  registry.set_body("get_shield_addon_status", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    return status_answer(fetch_shield_status(env));
  });
  registry.set_body("start_shield_addon", [make_env](const CommandCall& call) -> Result<JsonText> {
    ShieldEnv env = make_env();
    // The profile is optional here and is handed on as an optional, whereas switch_shield_profile
    // reads the same argument with get.
    return status_answer(launch_shield_addon(env, call.args.opt<std::string>("profileId")));
  });
  registry.set_body("stop_shield_addon", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    return status_answer(shutdown_shield_addon(env));
  });
  registry.set_body("restart_shield_addon", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    return status_answer(relaunch_shield_addon(env));
  });
  registry.set_body("switch_shield_profile", [make_env](const CommandCall& call) -> Result<JsonText> {
    ShieldEnv env = make_env();
    return status_answer(apply_shield_profile(env, call.args.get<std::string>("profileId")));
  });
  registry.set_body("set_shield_watchdog", [make_env](const CommandCall& call) -> Result<JsonText> {
    ShieldEnv env = make_env();
    return status_answer(toggle_shield_watchdog(env, call.args.get<bool>("enabled")));
  });
  registry.set_body("install_shield_addon", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    return status_answer(install_shield_files(env));
  });
  registry.set_body("open_shield_folder", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    // Success has no value to report, so the command answers null; a failure carries its error
    // text.
    if (auto st = open_shield_addon_folder(env); !st) return fail(st.error());
    return JsonText::null();
  });
  registry.set_body("get_shield_autostart_status", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    // The query's answer goes straight into the JSON boolean, with no error branch as in
    // set_shield_autostart.
    return JsonText::boolean(query_shield_autostart_task(env));
  });
  registry.set_body("set_shield_autostart", [make_env](const CommandCall& call) -> Result<JsonText> {
    ShieldEnv env = make_env();
    auto on = apply_shield_autostart(env, call.args.get<bool>("enabled"), call.args.opt<std::string>("profileId"));
    // Two different questions: !on means the change could not be attempted or judged, while *on is
    // the resulting state. Switching autostart off therefore succeeds with false, not with an
    // error.
    if (!on) return fail(on.error());
    return JsonText::boolean(*on);
  });
  registry.set_body("autotune_shield_addon", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    auto result = run_shield_autotune(env);
    if (!result) return fail(result.error());
    return to_json(*result);
  });
  registry.set_body("test_shield_probe", [make_env](const CommandCall&) -> Result<JsonText> {
    ShieldEnv env = make_env();
    // Calling an empty std::function would throw, so an environment without a probe answers an
    // empty list.
    return to_json(env.probe ? env.probe() : std::vector<ProbeResult>{});
  });
}

// The factory made from desktop_shield_env is a temporary that ends with this call; the bodies
// keep their own copies.
void install_shield_commands(CommandRegistry& registry) { install_shield_commands(registry, desktop_shield_env); }

}  // namespace brolt
