/*
 * Controls a separate add-on program through its HTTP API, and starts or ends its processes
 * directly where a request is not enough. Requests go through shield_api_call, and the resulting
 * state comes from fetch_shield_status, which treats an add-on that does not answer as a normal
 * status and not as an error. Restart and profile switch fall back on the launch and shutdown
 * functions when their own request fails. Everything outside this code, such as the clock, the
 * process host, the logon tasks and the folders, is reached through ShieldEnv. The fixed waits sit
 * between an action and the status read so that the answer can reflect the change.
 */
#include "desktop/core/network/shield_addon.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_util.h"
#include "common/json_writer.h"
#include "desktop/core/network/shield_probe.h"
#include "desktop/core/network/shield_settings.h"
#include "platform/protected_path.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The add-on's answers are small; a larger one is not the add-on.
constexpr size_t kMaxAnswerBytes = 1 << 20;

std::optional<std::string> text_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Only a whole number written without sign, fraction or exponent.
std::optional<std::uint64_t> count_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool is_file(const fs::path& p) {
  // The error code keeps a failed lookup from throwing; a link whose target is gone counts as
  // absent.
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Replaces `to` whole, so a running program keeps its old file and a reader
// never sees half a copy.
void copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::path tmp = to;
  // The copy is made beside the target so that the rename stays within one file system, and the
  // process id keeps two running processes from writing the same temporary file.
  tmp += ".tmp-" + std::to_string(::getpid());
  fs::remove(tmp, ec);
  // A failed copy is cleaned up and leaves `to` untouched; the caller is not told.
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(tmp, ec);
    return;
  }
  fs::rename(tmp, to, ec);
  if (ec) fs::remove(tmp, ec);
}

// Every place the add-on's two programs may run from.
std::vector<fs::path> addon_programs(const ShieldEnv& env) {
  // With the per-user folder the list has four paths, the program in both folders and then the
  // tool in both; without it only the source folder's two remain.
  std::vector<fs::path> out;
  std::vector<fs::path> folders;
  if (env.addon_folder) folders.push_back(*env.addon_folder);
  folders.push_back(env.source_folder);
  out.reserve(2 * folders.size());
  for (const auto& f : folders) out.push_back(f / env.files.program);
  for (const auto& f : folders) out.push_back(f / env.files.tool);
  return out;
}

}  // namespace

ShieldFiles linux_shield_files() { return {"brolt-shield", "goodbyedpi", {}}; }

ShieldEnv desktop_shield_env() {
  // The values are matched to ShieldEnv's fields by position, so a change in the struct's order
  // must be made here too. The timeouts are left out and keep their defaults.
  return ShieldEnv{
      shield_api_base(),
      shield_addon_folder(),
      shield_source_dir(),
      linux_shield_files(),
      real_clock(),
      system_shield_host(),
      system_logon_tasks(),
      [](const fs::path& program) { return check_root_only_path(program).has_value(); },
      probe_configured_shield_targets,
  };
}

ShieldStatus unreachable_shield_status(bool installed) {
  ShieldStatus s;
  s.installed = installed;
  s.running = false;
  s.watchdog_enabled = true;
  s.auto_heals_count = 0;
  return s;
}

ShieldStatus shield_status_from_body(std::string_view body, bool installed) {
  auto parsed = parse_json(body);
  // Starting from the unreachable status gives every early return a complete answer. `installed`
  // always comes from the caller, never from the body.
  ShieldStatus s = unreachable_shield_status(installed);
  if (!parsed || !parsed->is_object()) return s;
  const json& doc = *parsed;
  s.running = bool_at(doc, "running").value_or(false);
  s.active_profile = text_at(doc, "active_profile");
  s.active_profile_name = text_at(doc, "active_profile_name");
  s.uptime_seconds = count_at(doc, "uptime_seconds");
  s.watchdog_enabled = bool_at(doc, "watchdog_enabled").value_or(true);
  // The cast keeps the low 32 bits, so 4294967297 becomes 1.
  s.auto_heals_count = static_cast<std::uint32_t>(count_at(doc, "auto_heals_count").value_or(0));
  s.last_auto_heal_at = count_at(doc, "last_auto_heal_at");
  // Without a "network" object the provider and the country stay unset, while the other fields are
  // still filled.
  if (auto net = doc.find("network"); net != doc.end() && net->is_object()) {
    s.isp_detected = text_at(*net, "isp");
    s.country_detected = text_at(*net, "country");
  }
  s.error = text_at(doc, "error");
  return s;
}

std::vector<std::string> shield_command_args(const std::optional<std::string>& profile) {
  std::vector<std::string> args{"--daemon"};
  if (!profile) return args;
  args.push_back("--profile");
  // The add-on's command line is trimmed, so an empty id leaves nothing after --profile.
  if (!profile->empty()) args.push_back(*profile);
  return args;
}

std::string shield_profile_body(const std::optional<std::string>& profile) {
  JsonWriter w;
  w.begin_object().field("profile", profile).end_object();
  return w.take().text;
}

Result<HttpResponse> shield_api_call(const ShieldEnv& env, const char* method, std::string_view path, std::string body,
                                     milliseconds timeout) {
  HttpRequest req;
  req.method = method;
  req.url = env.api_base + std::string(path);
  // Requests without a body, such as GET /status or POST /stop, carry no content type.
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = timeout;
  req.max_body_bytes = kMaxAnswerBytes;
  return http_send(req);
}

std::optional<fs::path> find_shield_executable(const ShieldEnv& env) {
  // Without the user's folder the source folder is not tried either.
  if (!env.addon_folder) return std::nullopt;
  for (const auto& candidate : {*env.addon_folder / env.files.program, env.source_folder / env.files.program})
    if (is_file(candidate)) return candidate;
  return std::nullopt;
}

Result<ShieldStatus> fetch_shield_status(ShieldEnv& env) {
  // Looked up on disk and not asked of the add-on, so it holds even when the request below fails.
  bool installed = find_shield_executable(env).has_value();
  auto answer = shield_api_call(env, "GET", "/status", "", env.timeouts.status);
  if (!answer) return unreachable_shield_status(installed);
  // The body is read whatever the status code.
  return shield_status_from_body(answer->body, installed);
}

Result<ShieldStatus> launch_shield_addon(ShieldEnv& env, const std::optional<std::string>& profile) {
  auto answer = shield_api_call(env, "POST", "/start", shield_profile_body(profile), env.timeouts.start);
  // No answer and an answer with a failure code are handled alike: both go on to start the
  // program.
  if (answer && answer->ok()) {
    env.clock.sleep(400ms);
    return fetch_shield_status(env);
  }
  auto exe = find_shield_executable(env);
  if (!exe) return fail(kShieldNotInstalled);
  // More rights are asked for only when the check is set and accepts this very file. Testing
  // `may_elevate` first matters, because calling an empty std::function throws.
  env.host.start(*exe, shield_command_args(profile), env.may_elevate && env.may_elevate(*exe));
  // A new process needs time before it can answer, so this wait is longer than the one after an
  // accepted request. The start itself is not checked here; the status shows whether the add-on
  // came up.
  env.clock.sleep(1000ms);
  return fetch_shield_status(env);
}

Result<ShieldStatus> shutdown_shield_addon(ShieldEnv& env) {
  (void)shield_api_call(env, "POST", "/stop", "", env.timeouts.stop);
  // Runs whether or not the stop request was accepted, so an add-on that no longer answers is
  // ended too.
  env.host.end(addon_programs(env));
  env.clock.sleep(400ms);
  return fetch_shield_status(env);
}

Result<ShieldStatus> relaunch_shield_addon(ShieldEnv& env) {
  auto answer = shield_api_call(env, "POST", "/restart", "", env.timeouts.restart);
  if (answer && answer->ok()) {
    env.clock.sleep(350ms);
    return fetch_shield_status(env);
  }
  auto before = fetch_shield_status(env);
  if (!before) return before;
  // The profile must be read before the shutdown, because an add-on that has stopped can no longer
  // report it. If it was already unreachable, the profile is none and the launch names no profile.
  std::optional<std::string> profile = before->active_profile;
  (void)shutdown_shield_addon(env);
  // This adds to the 400 ms that the shutdown has already waited, so at least 800 ms pass between
  // ending the programs and the new launch.
  env.clock.sleep(400ms);
  return launch_shield_addon(env, profile);
}

Result<ShieldStatus> apply_shield_profile(ShieldEnv& env, const std::string& profile) {
  auto answer = shield_api_call(env, "POST", "/start", shield_profile_body(profile), env.timeouts.switch_profile);
  if (answer && answer->ok()) {
    env.clock.sleep(400ms);
    return fetch_shield_status(env);
  }
  // The launch sends the same start request once more, with its own time limit (2000 ms by default
  // against 1500 ms here), before it starts a process.
  return launch_shield_addon(env, profile);
}

Result<ShieldStatus> toggle_shield_watchdog(ShieldEnv& env, bool enabled) {
  JsonWriter w;
  w.begin_object().field("enabled", enabled).end_object();
  (void)shield_api_call(env, "POST", "/watchdog", w.take().text, env.timeouts.watchdog);
  // The request's result is dropped; the caller learns the watchdog's state from this fresh
  // status.
  return fetch_shield_status(env);
}

Result<ShieldStatus> install_shield_files(ShieldEnv& env) {
  if (!env.addon_folder) return fail(env.addon_folder.error());
  const fs::path& folder = *env.addon_folder;
  std::error_code ec;
  // A folder that already exists is no error, so installing again over an earlier copy works.
  fs::create_directories(folder, ec);
  if (ec) return fail(kShieldDirectoryFailed + ec.message());
  std::vector<std::string> names{env.files.program, env.files.tool};
  names.insert(names.end(), env.files.tool_files.begin(), env.files.tool_files.end());
  for (const auto& name : names) {
    fs::path from = env.source_folder / name;
    // A file missing from the source folder is skipped, and a failed copy does not stop the loop.
    // The returned status only shows whether the main program can be found afterwards.
    if (is_file(from)) copy_replacing(from, folder / name);
  }
  return fetch_shield_status(env);
}

Status open_shield_addon_folder(ShieldEnv& env) {
  if (!env.addon_folder) return fail(env.addon_folder.error());
  std::error_code ec;
  // A failure to create the folder is not reported; the host is asked to show it either way.
  if (!fs::exists(*env.addon_folder, ec)) fs::create_directories(*env.addon_folder, ec);
  env.host.show_folder(*env.addon_folder);
  return {};
}

// Asks the system's logon tasks and not the add-on, so the answer does not depend on the add-on
// running.
bool query_shield_autostart_task(ShieldEnv& env) { return env.tasks.exists(kShieldTaskName); }

}  // namespace brolt
