/*
 * Runs the program according to its first argument: none hands control to the service dispatcher,
 * a known verb does one job in this process, and anything else gets the usage line. One table of
 * spellings drives both the lookup and the usage text. The verbs that work on usage data open the
 * database themselves, then call the engine functions with the real clock, network and registry.
 * Several of them return 0 even when the work itself failed, so the exit status alone does not
 * tell the outcome.
 */
#include "service/command_line.h"
#include "common/settings_table.h"
#include "common/uuid.h"

#include <iostream>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include "common/clock.h"
#include "common/debug_format.h"
#include "common/paths.h"
#include "platform/process_runner.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "service/service_host.h"
#include "service/service_install.h"
#include "service/usage_db.h"

#include "common/billing_cycle.h"
#include "common/device_id.h"
#include "common/service_log.h"
#include "common/text.h"
#include "platform/metered_profile.h"
#include "platform/net_info.h"
#include "service/decision_engine.h"
#include "service/idle_monitor.h"
#include "service/idle_speed_test_trigger.h"
#include "service/latency_burst.h"
#include "service/net_inspection.h"
#include "service/outage_detector.h"
#include "service/report_location.h"
#include "service/service_config.h"
#include "service/settings_watcher.h"
#include "service/speed_test_run.h"
#include "service/usage_deltas.h"

namespace brolt {
namespace {

// fatal() must not return here, as the database is taken out of the result right after it.
Db open_verb_db() {
  auto db = open_verb_usage_db(usage_db_path());
  if (!db) fatal("Failed to open db", db.error());
  return std::move(*db);
}

int prune_retention_verb() {
  Db db = open_verb_db();
  // The same rule as the loop: the current and the previous billing cycle are kept.
  if (auto lines = prune_retention(db, real_clock(), billing_cycle_day(load_service_config())); lines) {
    for (const auto& line : *lines) std::cout << line << '\n';
    std::cout << std::flush;
  } else {
    // A failed pruning is only printed, on standard output; the verb still returns 0.
    std::cout << fmt::format("[RETENTION] Pruning failed: {}", lines.error()) << std::endl;
  }
  return 0;
}

// A named function so that it can be handed over as a callback, which lets the medium be read when
// it is needed and not when the options are built.
std::string connection_medium() { return read_connection_medium(system_net_info()); }

// Shared by the decision verb and the settings watcher's callback, so both evaluate with the same
// environment.
Status decision_run(Db& db, Registry& registry) {
  return run_decision_engine(db, system_decision_env(real_clock(), registry, db, system_net_info()));
}

int ping_verb() {
  Db db = open_verb_db();
  run_latency_burst(db, service_latency_burst_options(real_clock(), connection_medium));
  return 0;
}

int decision_verb() {
  Db db = open_verb_db();
  auto registry = make_system_registry();
  // Unlike pruning, a failed decision run ends in fatal().
  if (auto st = decision_run(db, *registry); !st) fatal("Failed to run decision engine", st.error());
  return 0;
}

int speedtest_verb() {
  Db db = open_verb_db();
  run_automated_speed_test(db, service_log_sink(), service_speed_test_options(real_clock(), connection_medium));
  return 0;
}

int sync_policy_verb() {
  Db db = open_verb_db();
  auto registry = make_system_registry();
  auto profiles = make_system_metered_profiles(system_process_runner());
  // The callback captures the database and registry by reference, so both must be declared before
  // the watcher and outlive it. A single tick() follows; there is no loop.
  SettingsWatcher manager(*profiles, [&] { return decision_run(db, *registry); });
  manager.tick();
  return 0;
}

int outage_check_verb() {
  Db db = open_verb_db();
  // State and deltas start empty on each run, so nothing held in memory by an earlier cycle
  // counts. `env` is given the address of `deltas`, which must outlive it.
  OutageDetectorState state;
  UsageDeltaMap deltas;
  OutageCycleEnv env = system_outage_env(real_clock(), system_net_info(), &deltas);
  OutageState result = run_outage_cycle(db, state, OutageSettings{}, env);
  std::cout << "Outage Detection Evaluation: " << describe_outage_state(result) << std::endl;
  return 0;
}

int force_idle_check_verb() {
  Db db = open_verb_db();
  // The monitor starts fresh and then takes the stored throughput baseline; a failure to load that
  // is ignored, and the check goes on without it.
  IdleMonitor fresh = new_idle_monitor(real_clock());
  (void)load_throughput_baseline(fresh, db);
  SharedIdleMonitor monitor(std::move(fresh));
  BroltConfig cfg = load_service_config();
  std::optional<int64_t> last = last_speed_test_time(db);
  // The trigger gets its effects as callbacks: one line logger, one quota check and one speed
  // test. They capture locals by reference, so `trigger` must not outlive this function.
  IdleTriggerEnv trigger{real_clock(), [](std::string_view line) { append_service_log(line); },
                         [&]() -> Result<QuotaHeadroom> {
                           auto usage = plan_cycle_usage(db, cfg, real_clock());
                           // An error is passed on rather than turned into a headroom figure,
                           // leaving the trigger to decide what an unknown quota means.
                           if (!usage) return fail(usage.error());
                           return QuotaHeadroom{usage->projected_pct, usage->within_headroom};
                         },
                         [&] {
                           // Runs directly on this thread and on the verb's own database, so the
                           // verb does not finish before the test does.
                           run_automated_speed_test(db, service_log_sink(),
                                                    service_speed_test_options(real_clock(), connection_medium));
                         }};
  (void)evaluate_idle_speed_test_trigger(monitor, last, trigger);
  return 0;
}

// The VPN client the harness brings up: $BROLT_WARP_CLI, else Cloudflare's Linux client.
std::string warp_cli() { return setting_text(Setting::WarpCli); }

// The result is dropped, so a missing client or a failed command does not stop the harness from
// going on to its next step.
void run_discarding(const std::string& program, const std::string& arg) {
  (void)system_process_runner().run(ProcessRequest{program, {arg}});
}

// Walks through a live scenario: submit a report, note it as the latest one, connect the VPN, run
// one outage cycle and disconnect. The cycle shares `state`, `settings` and `env` with the
// submission, so it meets the report just made. This uses the real usage database and network.
int test_retraction_verb() {
  Db db = open_verb_db();
  OutageDetectorState state;
  UsageDeltaMap deltas;
  // Values are matched by position, so a change in the field order of OutageSettings must be
  // repeated here.
  const OutageSettings settings{20, 3000, 2, 800, 15'000'000, 0, 2};
  std::cout << ">>> STEP 1: Submit initial report through daemon" << std::endl;

  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string temp_dir = tmp && *tmp ? tmp : "/tmp";
  if (!valid_utf8(temp_dir)) fatal("Failed to get temp dir", "the path is not valid Unicode");
  // The random part gives each run its own path. The setenv below, whose final 1 replaces an
  // existing value, has to come before read_device_id() to have an effect on it.
  const std::string id_path = temp_dir + "/brolt_test_id_" + new_uuid_v4_hex();
  ::setenv(std::string(setting_info(Setting::DeviceIdPath).name).c_str(), id_path.c_str(), 1);

  std::string device_id = read_device_id();
  ReportLocation loc = read_report_location();
  // Each field falls back on its own, so a place can mix configured and default values; the token
  // has no default and is passed as read.
  ReportPlace place{loc.isp ? loc.isp : "Turkcell Superonline", loc.city ? loc.city : "Istanbul",
                    loc.district ? loc.district : "LK-11", loc.country ? loc.country : "TR", loc.trust_token};
  OutageCycleEnv env = system_outage_env(real_clock(), system_net_info(), &deltas);
  auto submitted = submit_outage_report(db, env.report, device_id, "Total Blackout", place, settings);
  // A failed submission and a success without an id both end up as none here; the error text is
  // not printed.
  std::optional<std::string> report_id = submitted ? *submitted : std::nullopt;
  std::cout << ">>> REPORT SUBMITTED BY DAEMON: " << fmt_opt(report_id) << std::endl;
  // Set even without an id, with the monotonic time after the submission, so the next cycle sees a
  // report of that age.
  state.last_report = RecentReport{report_id, real_clock().mono()};

  std::cout << ">>> STEP 2: Connecting Cloudflare WARP..." << std::endl;
  run_discarding(warp_cli(), "connect");
  // The connect command may return before the tunnel is up, so the cycle waits a little.
  real_clock().sleep(std::chrono::seconds(5));
  std::cout << ">>> STEP 3: Daemon runs next outage detection cycle..." << std::endl;
  OutageState result = run_outage_cycle(db, state, settings, env);
  std::cout << ">>> CYCLE EVALUATION: " << describe_outage_state(result) << std::endl;
  std::cout << ">>> STEP 4: Disconnecting Cloudflare WARP..." << std::endl;
  // Also drops a connection that was already up before the verb ran.
  run_discarding(warp_cli(), "disconnect");
  return 0;
}

int install_verb() {
  auto manager = make_service_manager(system_process_runner());
  // The status of install_service() becomes the exit status, as it does for uninstall.
  return install_service(InstallEnv{*manager, current_exe_path()}, VerbOutput{std::cout, std::cerr});
}

int uninstall_verb() {
  auto manager = make_service_manager(system_process_runner());
  auto registry = make_system_registry();
  auto profiles = make_system_metered_profiles(system_process_runner());
  return uninstall_service(UninstallEnv{*manager, system_process_runner(), *registry, *profiles},
                           VerbOutput{std::cout, std::cerr});
}

}  // namespace

// The order matters: usage_line() prints the forms in this sequence, and a verb with only dashed
// forms is shown by its first one. Built once, on first use.
const std::vector<std::pair<std::string_view, Verb>>& verb_forms() {
  static const std::vector<std::pair<std::string_view, Verb>> forms = {
      {"ping", Verb::Ping},
      {"--ping", Verb::Ping},
      {"daemon", Verb::Daemon},
      {"--daemon", Verb::Daemon},
      {"standalone", Verb::Daemon},
      {"--standalone", Verb::Daemon},
      {"install", Verb::Install},
      {"--install", Verb::Install},
      {"uninstall", Verb::Uninstall},
      {"--uninstall", Verb::Uninstall},
      {"decision", Verb::Decision},
      {"--decision", Verb::Decision},
      {"--run-decision", Verb::Decision},
      {"speedtest", Verb::Speedtest},
      {"--speedtest", Verb::Speedtest},
      {"--run-speedtest", Verb::Speedtest},
      {"sync-policy", Verb::SyncPolicy},
      {"--sync-policy", Verb::SyncPolicy},
      {"--sync-policies", Verb::SyncPolicy},
      {"outage-check", Verb::OutageCheck},
      {"--outage-check", Verb::OutageCheck},
      {"--run-outage", Verb::OutageCheck},
      {"prune-retention", Verb::PruneRetention},
      {"--prune-retention", Verb::PruneRetention},
      {"--test-retraction", Verb::TestRetraction},
      {"--force-idle-check", Verb::ForceIdleCheck},
      {"force-idle-trigger-check", Verb::ForceIdleCheck},
      {"--force-idle-trigger-check", Verb::ForceIdleCheck},
  };
  return forms;
}

std::optional<Verb> find_verb(std::string_view arg) {
  // The bounds are the shortest and longest forms in the table, "ping" and
  // "--force-idle-trigger-check". A new form outside them would never match until they are
  // widened.
  if (arg.size() < 4 || arg.size() > 26) return std::nullopt;
  for (const auto& [form, verb] : verb_forms())
    if (form == arg) return verb;
  return std::nullopt;
}

std::string usage_line() {
  // Every form without dashes (each also has one with), and a verb that has
  // none by its first form.
  const auto has_bare_form = [](Verb verb) {
    // Searches the whole table, not just the rows passed so far: "--force-idle-check" comes before
    // its verb's bare form and must still be left out.
    return std::ranges::any_of(verb_forms(),
                               [&](const auto& f) { return f.second == verb && !f.first.starts_with("--"); });
  };
  std::string verbs;
  std::vector<Verb> seen;
  for (const auto& [form, verb] : verb_forms()) {
    // "daemon" and "standalone" are both listed though they share a verb, while
    // "--test-retraction" appears with its dashes because it has no other form.
    if (has_bare_form(verb) ? !form.starts_with("--") : std::ranges::find(seen, verb) == seen.end())
      verbs += (verbs.empty() ? "" : " | ") + std::string(form);
    // Recorded for skipped forms too, so `seen` means met in the table, not printed.
    seen.push_back(verb);
  }
  return fmt::format(
      "usage: brolt-service [{}] (also with a leading --); without a verb it runs as the systemd service {}; see man "
      "brolt-service",
      verbs, kServiceName);
}

// `args` excludes the program name. Only the first element is looked at; further ones are ignored.
int run_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return run_service_dispatcher();
  // A request for the usage is answered, not refused.
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << usage_line() << std::endl;
    return 0;
  }
  std::optional<Verb> verb = find_verb(args[0]);
  // The service manager starts the program without arguments: anything else
  // that is no verb is a mistake, and says so rather than failing quietly.
  if (!verb) {
    std::cerr << usage_line() << std::endl;
    return kUsageStatus;
  }
  // With no default case, compilers can warn when a new Verb is not handled here.
  switch (*verb) {
    case Verb::Ping: return ping_verb();
    case Verb::Daemon: return run_console_loop();
    case Verb::Decision: return decision_verb();
    case Verb::Speedtest: return speedtest_verb();
    case Verb::SyncPolicy: return sync_policy_verb();
    case Verb::OutageCheck: return outage_check_verb();
    case Verb::TestRetraction: return test_retraction_verb();
    case Verb::ForceIdleCheck: return force_idle_check_verb();
    case Verb::Install: return install_verb();
    case Verb::Uninstall: return uninstall_verb();
    case Verb::PruneRetention: return prune_retention_verb();
  }
  return 0;
}

}  // namespace brolt
