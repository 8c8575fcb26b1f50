// Bodies of the speed test, speed report, connection medium and link speed,
// latency and DNS-over-HTTPS probe commands.
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/result_records.h"
#include "desktop/core/network/latency_probes.h"
#include "platform/adapter_link.h"

namespace brolt {

void install_measurement_commands(CommandRegistry& registry) {
  registry.set_body("check_speed_bottleneck", [](const CommandCall& call) -> Result<JsonText> {
    return JsonText::boolean(is_wifi_bottleneck(query_adapter_link(), call.args.get<double>("downloadMbps")));
  });
  registry.set_body("get_network_adapter_details", [](const CommandCall&) -> Result<JsonText> {
    AdapterLink link = query_adapter_link();
    return to_json(AdapterDetails{link.medium, link.link_speed_mbps});
  });
  registry.set_body("get_connection_medium",
                    [](const CommandCall&) -> Result<JsonText> { return JsonText::string(read_connection_medium()); });

  registry.set_body("probe_dns_latency", [](const CommandCall& call) -> Result<JsonText> {
    auto result = measure_doh_latency(call.args.get<std::string>("url"));
    if (!result) return fail(result.error());
    return to_json(*result);
  });
  registry.set_body("probe_endpoint_latency", [](const CommandCall& call) -> Result<JsonText> {
    auto result = measure_tcp_connect_latency(call.args.get<std::string>("url"));
    if (!result) return fail(result.error());
    return to_json(*result);
  });
}

}  // namespace brolt
