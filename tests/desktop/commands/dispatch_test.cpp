/*
 * Checks how commands sent by name are refused or run, down to the exact answer texts. A test
 * fills a registry with small bodies, gives it to a dispatcher, and sends calls through a helper
 * that turns the callback's answer into a blocking return value. A call goes through name lookup,
 * argument reading, the window check and the search for a body, and the first of these to fail
 * decides the answer. Bodies that record what they saw hold references to locals of the test, so
 * those locals must live until the last call is answered. The command table is also compared with
 * a copy kept by hand.
 */
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"

namespace brolt {

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on two answers fails. It
// therefore has to stay in namespace brolt, beside CommandAnswer: inside the unnamed namespace the
// lookup would miss it, and failures would no longer print as, for example, "error third failed".
void PrintTo(const CommandAnswer& a, std::ostream* os) { *os << (a.ok ? "ok " : "error ") << a.value; }

namespace {

using nlohmann::json;

// Records which bodies ran, and with what.
struct Recorder {
  // Guards both containers, since bodies may run on threads other than the one that makes the
  // checks.
  std::mutex mu;
  // One entry for each run, repeats included, so its size counts runs and not distinct commands.
  std::vector<std::string> ran;
  // Keyed by command name. A second run of the same command overwrites the window of the first.
  std::map<std::string, std::string> seen_window;
  // Copies the name and window into strings of its own, so the record doesn't depend on the call
  // object after the body returns.
  void note(const CommandCall& call) {
    std::lock_guard lock(mu);
    ran.emplace_back(call.name);
    seen_window[std::string(call.name)] = std::string(call.window);
  }
  // A linear search under the lock. Call it after the answer has arrived: a body notes itself
  // before it returns, so by then a run can't be missed.
  bool did_run(std::string_view name) {
    std::lock_guard lock(mu);
    for (auto& r : ran)
      if (r == name) return true;
    return false;
  }
};

// Gives every command in the table a body that notes the call and answers with the command's own
// name. A call routed to the wrong body would thus show in the answer. The bodies keep a reference
// to rec, so rec must outlive the dispatcher; the tests get this by declaring the Recorder first,
// as locals are destroyed in reverse order.
std::shared_ptr<CommandRegistry> recording_registry(Recorder& rec) {
  auto registry = std::make_shared<CommandRegistry>();
  for (const auto& def : command_table()) {
    registry->set_body(def.name, [&rec](const CommandCall& call) -> Result<JsonText> {
      rec.note(call);
      return JsonText::string(call.name);
    });
  }
  return registry;
}

// Sends one command and waits for its answer, so successive calls from a test run strictly one
// after another. The defaults are an empty argument object and the window "main", which passes the
// window check. If the callback were never run, this would wait for ever instead of failing.
CommandAnswer call(CommandDispatcher& d, std::string name, json args = json::object(), std::string window = "main") {
  // Shared ownership lets the callback keep the promise alive by itself. get() can return while
  // set_value is still finishing on the other thread, and a promise living only on this stack
  // frame could then be destroyed too early. A second answer to one call would make set_value
  // throw.
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  d.dispatch({std::move(name), std::move(args), std::move(window)},
             [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  return future.get();
}

// Gives one value that the argument reader accepts for each type. There is no default case, so a
// compiler that warns about unhandled enumerators will point here when ArgType grows; until then a
// new type falls through to JSON null.
json valid_value(ArgType type) {
  switch (type) {
    case ArgType::String: return "x";
    case ArgType::Bool: return true;
    case ArgType::Number: return 1.5;
    // The literal is an int, which the JSON library stores as a signed number, whereas a 7 parsed
    // from text is stored as unsigned. The unsigned readers have to accept both forms, and the
    // argument error cases further down cover the parsed one.
    case ArgType::U32: return 7;
    case ArgType::U64: return 7;
    // Negative on purpose of coverage: a reader that treated I64 like U64 would reject it.
    case ArgType::I64: return -7;
    case ArgType::StringList: return json::array({"a"});
    case ArgType::BenchmarkResult:
      return json{{"download_mbps", 1}, {"upload_mbps", 2}, {"ping_ms", 3}, {"jitter_ms", 4}, {"status", "ok"}};
    case ArgType::GeoConnectionInfo: return json::object();
    case ArgType::TestModeOverrides: return json{{"enabled", true}};
  }
  return nullptr;
}

// Fills in optional arguments as well as required ones, so a test that uses this also sends each
// optional argument through its reader. Leaving one out is covered by the hand-written cases.
json valid_args(const CommandSpec& def) {
  json args = json::object();
  for (const auto& a : def.args) args[std::string(a.key)] = valid_value(a.type);
  return args;
}

// Short type names for the signatures below. They are private to this test and differ in places
// from the dispatcher's error texts, which say "a boolean" where this says "bool".
const char* type_code(ArgType t) {
  switch (t) {
    case ArgType::String: return "str";
    case ArgType::Bool: return "bool";
    case ArgType::Number: return "f64";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::I64: return "i64";
    case ArgType::StringList: return "[str]";
    case ArgType::BenchmarkResult: return "BenchmarkResult";
    case ArgType::GeoConnectionInfo: return "GeoConnectionInfo";
    case ArgType::TestModeOverrides: return "TestModeOverrides";
  }
  return "?";
}

// The command table written out independently: name(args) flags, where W =
// window check, A = application handle, B = blocking pool.
const char* const kGolden[] = {
    "apply_optimizer_preset(preset:str,isUnlimited?:bool)",
    "apply_system_dns(servers?:[str])",
    "autotune_shield_addon() B",
    "cancel_segmented_download() W",
    "check_desktop_beta_signals()",
    "check_for_app_updates() WA",
    "check_network_helper()",
    "check_speed_bottleneck(downloadMbps:f64)",
    "clear_downloader_state() W",
    "dismiss_outage_notification(notificationId:i64)",
    "generate_my_speed_report(selectedTierMbps:u32,planName?:str,isp?:str,district?:str,city?:str) A",
    "get_anonymous_device_id() W",
    "get_app_version()",
    "get_autostart_status()",
    "get_beta_consent_status()",
    "get_brolt_config()",
    "get_connection_medium()",
    "get_connection_meta() W",
    "get_daily_device_usage_rollup(daysBack?:u32) W",
    "get_device_hardware_id_cmd() W",
    "get_device_identity() W",
    "get_download_directory()",
    "get_downloader_history()",
    "get_downloader_state()",
    "get_downloader_stats()",
    "get_gaming_mode()",
    "get_latency_history(limit?:u32)",
    "get_latest_outage_notification()",
    "get_metered_connection_status()",
    "get_network_adapter_details()",
    "get_network_usage_totals(timeframe?:str) W",
    "get_optimizer_audit()",
    "get_optimizer_restore_info()",
    "get_outage_detector_status()",
    "get_quota_and_pause_status() A",
    "get_service_status()",
    "get_shield_addon_status()",
    "get_shield_autostart_status()",
    "get_speed_test_history(limit?:u32)",
    "get_system_dns_info()",
    "get_telemetry_opt_in()",
    "get_test_mode_mock_url(endpoint:str)",
    "get_test_mode_overrides() W",
    "get_test_mode_status()",
    "get_time_format()",
    "get_trust_token() W",
    "get_windows_update_delayer_status() W",
    "hide_window(window?:str) A",
    "install_brolt_service()",
    "install_shield_addon()",
    "launch_uninstaller()",
    "minimize_window(window?:str) A",
    "open_dashboard(tab?:str) A",
    "open_dashboard_window(tab?:str) A",
    "open_shield_folder()",
    "pick_download_directory() W",
    "probe_dns_latency(url:str)",
    "probe_download_url(url:str)",
    "probe_endpoint_latency(url:str)",
    "read_service_log_tail(maxLines?:u64) W",
    "record_beta_consent(timestamp:str) W",
    "reset_test_mode_overrides() W",
    "restart_app() WA",
    "restart_brolt_service()",
    "restart_shield_addon()",
    "revert_optimizer_preset()",
    "save_broadband_mode(mode:str) W",
    "save_brolt_config(quotaGb:f64,resetDay:u32) W",
    "save_location_and_isp(district?:str,isp?:str,city?:str,country?:str) W",
    "save_quota_plan(isUnlimited:bool,quotaGb?:f64,resetDay?:u32,startingUsedGb?:f64) W",
    "save_trust_token(token?:str) W",
    "set_autostart(enabled:bool) W",
    "set_download_directory(path:str) W",
    "set_gaming_mode(enabled:bool)",
    "set_metered_connection_mode(enabled:bool) W",
    "set_shield_autostart(enabled:bool,profileId?:str) B",
    "set_shield_watchdog(enabled:bool)",
    "set_telemetry_opt_in(enabled:bool) W",
    "set_test_mode_overrides(overrides:TestModeOverrides) W",
    "set_user_id(userId?:str) W",
    "set_windows_update_delayer_mode(enabled:bool) W",
    "show_item_in_folder(path:str)",
    "stage_verified_update() WA",
    "start_brolt_service()",
    "start_segmented_download(url:str,filename?:str,connections?:u64) W",
    "start_shield_addon(profileId?:str)",
    "stop_brolt_service()",
    "stop_shield_addon()",
    "submit_manual_speed_test_result_cmd(result:BenchmarkResult,geoInfo?:GeoConnectionInfo) W",
    "switch_shield_profile(profileId:str)",
    "sync_smart_quota_renewal(renewalDate?:str) W",
    "test_shield_probe()",
    "toggle_window_expanded(expanded:bool) A",
    "trigger_manual_speed_test() B",
    "uninstall_brolt_service()",
    "unpause_windows_updates() W",
};

// Rebuilds a signature from each table row and compares the whole list with kGolden. The vectors
// are compared element by element, so the order of rows counts too, and adding, removing, moving
// or changing a command means editing both lists.
TEST(CommandTable, MatchesTheWrittenOutTable) {
  std::vector<std::string> actual;
  for (const auto& def : command_table()) {
    std::string sig = std::string(def.name) + "(";
    // The question mark goes after the key and before the colon. The arguments preset (String) and
    // isUnlimited (optional Bool) become "preset:str,isUnlimited?:bool", with a comma before every
    // argument but the first.
    for (std::size_t i = 0; i < def.args.size(); ++i) {
      if (i) sig += ",";
      sig += fmt::format("{}{}:{}", def.args[i].key, def.args[i].optional ? "?" : "", type_code(def.args[i].type));
    }
    sig += ")";
    // Flags are joined in the fixed order W, A, B, so a command with the window check and the
    // application handle reads "WA" and never "AW". With no flags the trailing space is left out
    // as well, as in "get_app_version()".
    std::string flags =
        std::string(def.window_checked ? "W" : "") + (def.takes_app ? "A" : "") + (def.blocking ? "B" : "");
    if (!flags.empty()) sig += " " + flags;
    actual.push_back(sig);
  }
  std::vector<std::string> golden(std::begin(kGolden), std::end(kGolden));
  EXPECT_EQ(actual, golden);
}

// Sends each command once with valid arguments from "dashboard", the other window label that
// guarded commands accept besides "main". The answer proves which body ran, and the recorded
// window proves that the label was passed through unchanged.
TEST(Dispatch, EveryCommandReachesItsOwnBodyWithItsWindow) {
  Recorder rec;
  CommandDispatcher d(recording_registry(rec));
  for (const auto& def : command_table()) {
    auto answer = call(d, std::string(def.name), valid_args(def), "dashboard");
    EXPECT_EQ(answer, (CommandAnswer{true, json_quote(def.name)})) << def.name;
    EXPECT_EQ(rec.seen_window[std::string(def.name)], "dashboard");
  }
  // Equal sizes mean no body ran twice, since every command has already answered with its own
  // name. Reading without the lock is fine here because all calls have been answered and no body
  // is left running.
  EXPECT_EQ(rec.ran.size(), command_table().size());
}

// The names are near misses: wrong case, a trailing space, the empty string, a prefix of a real
// name, and two of 36 characters. The longest real name, submit_manual_speed_test_result_cmd, has
// 35, so those two go just past the end of any table entry.
TEST(Dispatch, UnknownNamesAreNotFoundAndRunNothing) {
  Recorder rec;
  CommandDispatcher d(recording_registry(rec));
  const std::vector<std::string> names{"no_such_command_here",
                                       "Get_app_version",
                                       "get_app_version ",
                                       "",
                                       "get_app",
                                       std::string(36, 'a'),
                                       "submit_manual_speed_test_result_cmd_"};
  for (const auto& name : names) {
    std::promise<CommandAnswer> p;
    // An unknown name is reported twice: dispatch returns false, and the callback still gets an
    // error answer. This test calls dispatch directly because the helper drops the return value.
    // The promise can be captured by reference since the wait below happens within the same loop
    // pass.
    bool handled = d.dispatch({name, json::object(), "main"}, [&p](CommandAnswer a) { p.set_value(a); });
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(p.get_future().get(), (CommandAnswer{false, "Command " + name + " not found"}));
  }
  EXPECT_TRUE(rec.ran.empty());
}

// One row of the argument table. The args text is parsed as JSON at run time, so numbers keep the
// form they would have when read from a message.
struct ArgCase {
  const char* command;
  const char* args;
  const char* answer;  // expected rejection, or nullptr when the body must run
};

// Pins the wording of each rejection, and checks that a rejected call never reaches its body.
TEST(Dispatch, ArgumentErrorsHaveExactTexts) {
  // Several rows sit on the limits of a type. 4294967295 is the largest u32 and passes, while
  // 4294967296 is an invalid value. 18446744073709551616 is one past the largest u64, so the JSON
  // parser turns it into a floating point number and the text reports a wrong type instead. An
  // integer is accepted for f64, but 1.0 is not accepted for u32. In array form, a result of five
  // elements is reported as length 6 and one of seven passes, so the number in that text isn't
  // always the count sent.
  const ArgCase cases[] = {
      {"save_brolt_config", R"({"quotaGb":5})",
       "invalid args `resetDay` for command `save_brolt_config`: command save_brolt_config missing required key "
       "resetDay"},
      {"save_brolt_config", R"({"resetDay":1})",
       "invalid args `quotaGb` for command `save_brolt_config`: command save_brolt_config missing required key "
       "quotaGb"},
      {"save_brolt_config", R"({"quotaGb":null,"resetDay":1})",
       "invalid args `quotaGb` for command `save_brolt_config`: invalid type: null, expected f64"},
      {"save_brolt_config", R"({"quotaGb":"5","resetDay":-1})",
       "invalid args `quotaGb` for command `save_brolt_config`: invalid type: string \"5\", expected f64"},
      {"save_brolt_config", R"({"quotaGb":5,"resetDay":4294967295})", nullptr},
      {"dismiss_outage_notification", R"({"notificationId":1.5})",
       "invalid args `notificationId` for command `dismiss_outage_notification`: invalid type: floating point `1.5`, "
       "expected i64"},
      {"dismiss_outage_notification", R"({"notificationId":"1"})",
       "invalid args `notificationId` for command `dismiss_outage_notification`: invalid type: string \"1\", expected "
       "i64"},
      {"dismiss_outage_notification", R"({"notificationId":9223372036854775808})",
       "invalid args `notificationId` for command `dismiss_outage_notification`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"dismiss_outage_notification", R"({"notificationId":-9223372036854775808})", nullptr},
      {"save_quota_plan", R"({"isUnlimited":false,"resetDay":-1})",
       "invalid args `resetDay` for command `save_quota_plan`: invalid value: integer `-1`, expected u32"},
      {"save_quota_plan", R"({"isUnlimited":false,"resetDay":4294967296})",
       "invalid args `resetDay` for command `save_quota_plan`: invalid value: integer `4294967296`, expected u32"},
      {"save_quota_plan", R"({"isUnlimited":false,"resetDay":1.0})",
       "invalid args `resetDay` for command `save_quota_plan`: invalid type: floating point `1.0`, expected u32"},
      {"save_quota_plan", R"({"isUnlimited":"false"})",
       "invalid args `isUnlimited` for command `save_quota_plan`: invalid type: string \"false\", expected a boolean"},
      {"save_quota_plan", R"({"isUnlimited":null})",
       "invalid args `isUnlimited` for command `save_quota_plan`: invalid type: null, expected a boolean"},
      // The first failing argument in table order is reported.
      {"save_quota_plan", R"({"isUnlimited":1,"quotaGb":"x"})",
       "invalid args `isUnlimited` for command `save_quota_plan`: invalid type: integer `1`, expected a boolean"},
      {"read_service_log_tail", R"({"maxLines":18446744073709551615})", nullptr},
      {"read_service_log_tail", R"({"maxLines":18446744073709551616})",
       "invalid args `maxLines` for command `read_service_log_tail`: invalid type: floating point "
       "`18446744073709551616.0`, expected u64"},
      {"check_speed_bottleneck", R"({"downloadMbps":95})", nullptr},
      {"check_speed_bottleneck", R"({"downloadMbps":true})",
       "invalid args `downloadMbps` for command `check_speed_bottleneck`: invalid type: boolean `true`, expected f64"},
      {"apply_system_dns", R"({"servers":["1.1.1.1",2]})",
       "invalid args `servers` for command `apply_system_dns`: invalid type: integer `2`, expected a string"},
      {"apply_system_dns", R"({"servers":"1.1.1.1"})",
       "invalid args `servers` for command `apply_system_dns`: invalid type: string \"1.1.1.1\", expected a sequence"},
      {"apply_system_dns", R"({"servers":{}})",
       "invalid args `servers` for command `apply_system_dns`: invalid type: map, expected a sequence"},
      {"set_test_mode_overrides", R"({"overrides":{"enabled":true,"mock_server_port":70000}})",
       "invalid args `overrides` for command `set_test_mode_overrides`: invalid value: integer `70000`, expected u16"},
      {"set_test_mode_overrides", R"({"overrides":{}})",
       "invalid args `overrides` for command `set_test_mode_overrides`: missing field `enabled`"},
      {"set_test_mode_overrides", R"({"overrides":5})",
       "invalid args `overrides` for command `set_test_mode_overrides`: invalid type: integer `5`, expected struct "
       "TestModeOverrides"},
      {"submit_manual_speed_test_result_cmd", R"({"result":[1,2,3,4,"ok"]})",
       "invalid args `result` for command `submit_manual_speed_test_result_cmd`: invalid length 6, expected struct "
       "BenchmarkResult with 10 elements"},
      {"submit_manual_speed_test_result_cmd", R"({"result":[1,2,3,4,"ok",false,null,null,null,false,1]})",
       "invalid args `result` for command `submit_manual_speed_test_result_cmd`: invalid length 11, expected fewer "
       "elements in array"},
      {"submit_manual_speed_test_result_cmd", R"({"result":[1,2,3,4,"ok",true,null]})", nullptr},
      {"submit_manual_speed_test_result_cmd",
       R"({"result":{"download_mbps":1,"upload_mbps":2,"ping_ms":12.5,"jitter_ms":1,"status":"ok"}})",
       "invalid args `result` for command `submit_manual_speed_test_result_cmd`: invalid type: floating point `12.5`, "
       "expected u64"},
      {"submit_manual_speed_test_result_cmd", R"({"result":[1,2,3,4,"ok"],"geoInfo":{"mobile":null}})",
       "invalid args `result` for command `submit_manual_speed_test_result_cmd`: invalid length 6, expected struct "
       "BenchmarkResult with 10 elements"},
      {"submit_manual_speed_test_result_cmd", R"({"result":[1,2,3,4,"ok",false,null],"geoInfo":{"mobile":null}})",
       "invalid args `geoInfo` for command `submit_manual_speed_test_result_cmd`: invalid type: null, expected a "
       "boolean"},
      // Keys not in the row are ignored; an argument value that is not an
      // object reads as an empty one.
      {"get_service_status", R"({"limit":5})", nullptr},
      {"get_latency_history", R"({"limit":null})", nullptr},
      {"record_beta_consent", R"([1])",
       "invalid args `timestamp` for command `record_beta_consent`: command record_beta_consent missing required key "
       "timestamp"},
  };
  // A new recorder and dispatcher for each row, because the same command appears in several rows.
  // With a shared recorder, an accepted save_brolt_config would make a rejected one look as if it
  // had run.
  for (const auto& c : cases) {
    Recorder rec;
    CommandDispatcher d(recording_registry(rec));
    auto answer = call(d, c.command, json::parse(c.args), "main");
    // A null answer marks a row that must be accepted. Only the ok flag and the run are checked
    // then, as the body's value is just its own name.
    if (c.answer) {
      EXPECT_EQ(answer, (CommandAnswer{false, c.answer})) << c.command << " " << c.args;
      EXPECT_FALSE(rec.did_run(c.command)) << c.command << " " << c.args;
    } else {
      EXPECT_TRUE(answer.ok) << c.command << " " << c.args << ": " << answer.value;
      EXPECT_TRUE(rec.did_run(c.command));
    }
  }
}

// Looks at the values from inside the bodies, where the other tests only see whether a call was
// accepted. Each body adds one string to seen, and as the helper waits for each answer, the
// strings arrive in the order of the calls.
TEST(Dispatch, BodiesReceiveTheReadValues) {
  auto registry = std::make_shared<CommandRegistry>();
  std::mutex mu;
  std::vector<std::string> seen;
  registry->set_body("get_latency_history", [&](const CommandCall& call) -> Result<JsonText> {
    // An absent key and an explicit null both give an empty optional, which is why the first two
    // calls each record "none".
    auto limit = call.args.opt<std::uint32_t>("limit");
    std::lock_guard lock(mu);
    seen.push_back(limit ? std::to_string(*limit) : "none");
    return JsonText::null();
  });
  registry->set_body("save_quota_plan", [&](const CommandCall& call) -> Result<JsonText> {
    std::lock_guard lock(mu);
    // Dereferences quotaGb without a check, so the call below has to supply it. The integer 3 is
    // read as a double and printed as "3"; resetDay is absent, so has_value() gives false and the
    // entry becomes "false 3 false".
    seen.push_back(fmt::format("{} {} {}", call.args.get<bool>("isUnlimited"), *call.args.opt<double>("quotaGb"),
                               call.args.opt<std::uint32_t>("resetDay").has_value()));
    return JsonText::null();
  });
  registry->set_body("submit_manual_speed_test_result_cmd", [&](const CommandCall& call) -> Result<JsonText> {
    const auto& r = call.args.get<BenchmarkResult>("result");
    auto geo = call.args.opt<GeoConnectionInfo>("geoInfo");
    std::lock_guard lock(mu);
    // isp is dereferenced whenever geoInfo is present, so a call that sends geoInfo must include
    // it. The sample also has a key "Isp" holding 5: keys match by exact case, so it is ignored
    // and doesn't clash with "isp".
    seen.push_back(fmt::format("{} {} {}", r.download_mbps, r.status, geo ? *geo->isp : "none"));
    return JsonText::boolean(true);
  });
  CommandDispatcher d(registry);
  EXPECT_TRUE(call(d, "get_latency_history").ok);
  EXPECT_TRUE(call(d, "get_latency_history", json{{"limit", nullptr}}).ok);
  EXPECT_TRUE(call(d, "get_latency_history", json{{"limit", 60}}).ok);
  EXPECT_TRUE(call(d, "save_quota_plan", json{{"isUnlimited", false}, {"quotaGb", 3}}).ok);
  EXPECT_EQ(call(d, "submit_manual_speed_test_result_cmd",
                 json::parse(R"({"result":[95,2,3,4,"ok",false,null],"geoInfo":{"isp":"Acme","Isp":5}})")),
            (CommandAnswer{true, "true"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "none", "60", "false 3 false", "95 ok Acme"}));
}

// Sends every command from a window that isn't permitted. Arguments are valid in the loop, so a
// refusal can come only from the window check; later calls combine a bad window with bad arguments
// to show which error wins.
TEST(Dispatch, WindowCheckComesAfterArgumentsAndIsExact) {
  Recorder rec;
  CommandDispatcher d(recording_registry(rec));
  int guarded = 0;
  for (const auto& def : command_table()) {
    auto answer = call(d, std::string(def.name), valid_args(def), "other");
    if (def.window_checked) {
      ++guarded;
      EXPECT_EQ(answer, (CommandAnswer{false, "Access denied: command not permitted from window 'other'"})) << def.name;
      EXPECT_FALSE(rec.did_run(def.name)) << def.name;
    } else {
      EXPECT_TRUE(answer.ok) << def.name;
    }
  }
  // The number of W flags in kGolden. It stops the loop from passing with the check switched off
  // for some command, and has to change together with the list.
  EXPECT_EQ(guarded, 34);
  // Labels that a loose comparison might let through: different case, a trailing space, an empty
  // label, and a permitted name with one more character.
  for (const char* label : {"Main", "main ", "", "dashboard2"}) {
    EXPECT_EQ(call(d, "set_autostart", json{{"enabled", true}}, label),
              (CommandAnswer{false, fmt::format("Access denied: command not permitted from window '{}'", label)}));
  }
  // Both the argument and the window are wrong here, and the argument error is the one reported.
  // Swapping the two checks in the dispatcher would break this and the missing-key case after it.
  EXPECT_EQ(call(d, "set_autostart", json{{"enabled", "yes"}}, "other"),
            (CommandAnswer{false,
                           "invalid args `enabled` for command `set_autostart`: invalid type: string \"yes\", "
                           "expected a boolean"}));
  EXPECT_EQ(call(d, "set_autostart", json::object(), "other").value,
            "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled");
  EXPECT_FALSE(rec.did_run("set_autostart"));
  EXPECT_TRUE(call(d, "set_autostart", json{{"enabled", true}}, "main").ok);
  EXPECT_TRUE(call(d, "get_service_status", json::object(), "anything").ok);
}

// With an empty registry, a command that is in the table gets a different error from a name that
// isn't. Missing bodies are noticed last, after the arguments and the window.
TEST(Dispatch, BodiesNotBuiltYetSayWhichCommand) {
  CommandDispatcher d(std::make_shared<CommandRegistry>());
  EXPECT_EQ(call(d, "get_app_version"), (CommandAnswer{false, "Command get_app_version is not available yet"}));
  // The window check still comes first.
  EXPECT_EQ(call(d, "get_trust_token", json::object(), "x").value,
            "Access denied: command not permitted from window 'x'");
}

// Names are checked against the command table when a body is set, so a misspelt one throws at
// set-up and doesn't wait for a call. The first name lacks only its last letter, and has_body then
// shows that the failed attempt left nothing under the full name.
TEST(Dispatch, RegistryRefusesUnknownNames) {
  CommandRegistry registry;
  EXPECT_THROW(registry.set_body("get_app_versio", {}), std::invalid_argument);
  EXPECT_FALSE(registry.has_body("get_app_version"));
  registry.set_body("get_app_version", [](const CommandCall&) -> Result<JsonText> { return JsonText::string("1"); });
  EXPECT_TRUE(registry.has_body("get_app_version"));
}

// An exception leaving a body becomes an error answer that carries its what() text, and the
// dispatcher goes on serving calls. The loop covers the three commands flagged B and one without
// the flag.
TEST(Dispatch, AbnormalEndsOfBodies) {
  auto registry = std::make_shared<CommandRegistry>();
  for (const char* name :
       {"trigger_manual_speed_test", "set_shield_autostart", "autotune_shield_addon", "get_app_version"}) {
    registry->set_body(name, [](const CommandCall&) -> Result<JsonText> { throw std::runtime_error("boom"); });
  }
  // Asking for an argument the table does not give is caught too.
  registry->set_body("get_gaming_mode", [](const CommandCall& call) -> Result<JsonText> {
    // "nope" isn't an argument of get_gaming_mode. Only the failure is checked below, not its
    // wording.
    return JsonText::string(call.args.get<std::string>("nope"));
  });
  CommandDispatcher d(registry);
  // Only this command's text starts with "Join error: ". The other two B commands answer without
  // it, so the prefix belongs to the command and not to the flag.
  EXPECT_EQ(call(d, "trigger_manual_speed_test").value, "Join error: task panicked with message \"boom\"");
  // enabled is a required argument; without it the call would be rejected before the throwing body
  // was reached.
  EXPECT_EQ(call(d, "set_shield_autostart", json{{"enabled", true}}).value, "task panicked with message \"boom\"");
  EXPECT_EQ(call(d, "autotune_shield_addon").value, "task panicked with message \"boom\"");
  EXPECT_EQ(call(d, "get_app_version").value, "task panicked with message \"boom\"");
  EXPECT_FALSE(call(d, "get_gaming_mode").ok);
}

// Ten calls of a plain command and two of a B command are held inside their bodies at the same
// time, then let go together.
TEST(Dispatch, CallsRunSideBySideAndAnswerIndependently) {
  auto registry = std::make_shared<CommandRegistry>();
  // A single count_down opens the latch for all twelve waiters. The latch and the counter are
  // captured by reference and declared before the dispatcher, so they are destroyed after it.
  std::latch release(1);
  std::atomic<int> started{0};
  // Twelve bodies that all block until released: each must have its own
  // thread, or the ones behind would never start.
  registry->set_body("get_latency_history", [&](const CommandCall& call) -> Result<JsonText> {
    // Counted before waiting, so the total reaches 12 only when twelve bodies are inside at once.
    ++started;
    release.wait();
    auto limit = call.args.opt<std::uint32_t>("limit");
    // Comparing an optional with 3u is false when it is empty, but the next line dereferences it,
    // so each call must pass a limit. One failure among ten shows that an error stays with its own
    // call.
    if (limit == 3u) return fail("third failed");
    return JsonText::unsigned_int(*limit);
  });
  registry->set_body("trigger_manual_speed_test", [&](const CommandCall&) -> Result<JsonText> {
    ++started;
    release.wait();
    return JsonText::null();
  });
  CommandDispatcher d(registry);
  std::vector<std::future<CommandAnswer>> answers;
  for (unsigned i = 0; i < 10; ++i) {
    // A separate promise for each call, shared with its callback: p goes out of scope at the end
    // of the loop pass, long before the blocked body can answer.
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    answers.push_back(p->get_future());
    // dispatch returns while every body is still blocked.
    EXPECT_TRUE(d.dispatch({"get_latency_history", json{{"limit", i}}, "main"},
                           [p](CommandAnswer a) { p->set_value(std::move(a)); }));
  }
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    answers.push_back(p->get_future());
    d.dispatch({"trigger_manual_speed_test", json::object(), "main"},
               [p](CommandAnswer a) { p->set_value(std::move(a)); });
  }
  while (started.load() < 12) std::this_thread::yield();
  // Must come after the wait for all twelve. Released earlier, the bodies could run one by one and
  // still give the right answers. If some never start, the wait above doesn't end, so such a fault
  // shows as a hang.
  release.count_down();
  // The index matches the limit that was sent, so answers[7] must hold "7" whatever order the
  // bodies finished in.
  for (unsigned i = 0; i < 10; ++i) {
    auto a = answers[i].get();
    if (i == 3) {
      EXPECT_EQ(a, (CommandAnswer{false, "third failed"}));
    } else {
      EXPECT_EQ(a, (CommandAnswer{true, std::to_string(i)}));
    }
  }
  EXPECT_EQ(answers[10].get(), (CommandAnswer{true, "null"}));
  EXPECT_EQ(answers[11].get(), (CommandAnswer{true, "null"}));
}

// Uses the real bodies and expects a build without Test Mode. There the status query succeeds with
// false, while the calls that need Test Mode fail with one shared text. The window check still
// applies to the guarded ones, as the refused reset from "x" shows.
TEST(Dispatch, CoreBodiesInstallAndTestModeAnswers) {
  auto registry = std::make_shared<CommandRegistry>();
  install_core_command_bodies(*registry);
  CommandDispatcher d(registry);
  const std::string none = "Test Mode is not compiled into this build.";
  EXPECT_EQ(call(d, "get_test_mode_status", json::object(), "x"), (CommandAnswer{true, "false"}));
  EXPECT_EQ(call(d, "get_test_mode_mock_url", json{{"endpoint", "geo"}}, "x"), (CommandAnswer{false, none}));
  EXPECT_EQ(call(d, "get_test_mode_overrides", json::object(), "main"), (CommandAnswer{false, none}));
  EXPECT_EQ(call(d, "reset_test_mode_overrides", json::object(), "x").value,
            "Access denied: command not permitted from window 'x'");
  EXPECT_EQ(call(d, "set_test_mode_overrides", json{{"overrides", {{"enabled", true}}}}, "dashboard"),
            (CommandAnswer{false, none}));
}

}  // namespace
}  // namespace brolt
