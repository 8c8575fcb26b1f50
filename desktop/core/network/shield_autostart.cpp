/*
 * Asks the add-on to change its own logon task and, when the call fails or the reply is not ok,
 * edits the task store directly, with an elevated attempt last.
 */
#include "desktop/core/network/shield_autostart.h"

#include "common/json_writer.h"

namespace brolt {

using namespace std::chrono_literals;

Result<bool> apply_shield_autostart(ShieldEnv& env, bool enabled, const std::optional<std::string>& profile) {
  JsonWriter w;
  w.begin_object().field("enabled", enabled).field("profile", profile).end_object();
  auto answer = shield_api_call(env, "POST", "/autostart", w.take().text, env.timeouts.autostart);
  if (answer && answer->ok()) {
    env.clock.sleep(300ms);
    return query_shield_autostart_task(env);
  }

  if (enabled) {
    auto exe = find_shield_executable(env);
    if (!exe) return fail(kShieldAutostartNotInstalled);
    // Highest rights at logon only for a program that nobody else can swap.
    LogonTask task{kShieldTaskName, *exe, shield_command_args(profile), env.may_elevate && env.may_elevate(*exe)};
    if (env.tasks.create(task)) return true;
    env.tasks.create_elevated(task);
  } else {
    if (env.tasks.remove(kShieldTaskName)) return false;
    env.tasks.remove_elevated(kShieldTaskName);
  }
  // The outcome of the elevated call is not read; the query after this pause decides the answer,
  // so a change that did not happen shows as the old state.
  env.clock.sleep(800ms);
  return query_shield_autostart_task(env);
}

}  // namespace brolt
