// Bodies of the speed test, speed report, connection medium and link speed,
// latency and DNS-over-HTTPS probe commands.
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/network/latency_probes.h"
#include "desktop/core/network/manual_speed_run.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/network/speed_report.h"
#include "desktop/core/network/speed_test_submission.h"
#include "platform/adapter_link.h"

namespace brolt {

// Each body reads its arguments from the call, runs one operation to its end on the calling
// thread, and either passes the failure's text on unchanged or turns the value into JSON.
void install_measurement_commands(CommandRegistry& registry) {
  // Runs on the blocking pool: the body holds its thread for the whole test.
  registry.set_body("trigger_manual_speed_test", [](const CommandCall&) -> Result<JsonText> {
    // A success here does not prove that the history has the row: a failed insert still ends in a
    // result, and its `stored` field tells the two apart.
    auto result = run_manual_speed_test();
    if (!result) return fail(result.error());
    return to_json(*result);
  });
  registry.set_body("submit_manual_speed_test_result_cmd", [](const CommandCall& call) -> Result<JsonText> {
    // `geoInfo` may be left out. The boolean from the submission goes to the page as it is, apart
    // from errors.
    auto sent =
        submit_speed_test_result(call.args.get<BenchmarkResult>("result"), call.args.opt<GeoConnectionInfo>("geoInfo"));
    if (!sent) return fail(sent.error());
    return JsonText::boolean(*sent);
  });

  registry.set_body("generate_my_speed_report", [](const CommandCall& call) -> Result<JsonText> {
    SpeedReportRequest req;
    req.selected_tier_mbps = call.args.get<std::uint32_t>("selectedTierMbps");
    req.plan_name = call.args.opt<std::string>("planName");
    req.isp = call.args.opt<std::string>("isp");
    req.district = call.args.opt<std::string>("district");
    req.city = call.args.opt<std::string>("city");
    auto summary = generate_my_speed_report(req);
    if (!summary) return fail(summary.error());
    return to_json(*summary);
  });

  registry.set_body("check_speed_bottleneck", [](const CommandCall& call) -> Result<JsonText> {
    // The adapter is queried at the time of the call, while the download figure comes from the
    // page, so the verdict pairs the present link with a figure measured earlier.
    return JsonText::boolean(is_wifi_bottleneck(query_adapter_link(), call.args.get<double>("downloadMbps")));
  });
  registry.set_body("get_network_adapter_details", [](const CommandCall&) -> Result<JsonText> {
    AdapterLink link = query_adapter_link();
    return to_json(AdapterDetails{link.medium, link.link_speed_mbps});
  });
  registry.set_body("get_connection_medium",
                    [](const CommandCall&) -> Result<JsonText> { return JsonText::string(read_connection_medium()); });

  registry.set_body("probe_dns_latency", [](const CommandCall& call) -> Result<JsonText> {
    // With the default tuning each request may take up to 4 s, the untimed first one included, so
    // a slow server holds this thread for a while.
    auto result = measure_doh_latency(call.args.get<std::string>("url"));
    if (!result) return fail(result.error());
    return to_json(*result);
  });
  registry.set_body("probe_endpoint_latency", [](const CommandCall& call) -> Result<JsonText> {
    // Only the connection set-up is timed, so the figure holds no TLS or HTTP time.
    auto result = measure_tcp_connect_latency(call.args.get<std::string>("url"));
    if (!result) return fail(result.error());
    return to_json(*result);
  });
}

}  // namespace brolt
