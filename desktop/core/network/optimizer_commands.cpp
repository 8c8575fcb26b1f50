// Bodies of the network optimizer, system DNS and metered connection commands.
#include "common/clock.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/network/metered_connection.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/network/network_tools.h"
#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_presets.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "desktop/core/network/system_dns.h"
#include "desktop/core/service_control/service_control.h"

namespace brolt {

// The bodies that touch the system build a fresh registry and tools for the call, so no state is
// shared between calls here. The registry is a local declared before the tools because they are
// built on a reference to it: locals are destroyed in reverse order, which keeps it alive for as
// long as the tools exist.
void install_optimizer_commands(CommandRegistry& r) {
  r.set_body("get_optimizer_audit", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    return to_json(build_optimizer_audit(*make_system_network_tools(*registry)));
  });
  // Asked by the tab before it measures anything for a preset.
  r.set_body("check_network_helper", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    // The tools are a temporary that ends with this initializer; the status is held by value and
    // outlives them.
    if (auto st = make_system_network_tools(*registry)->changes_possible(); !st) return fail(st.error());
    return JsonText::null();
  });
  r.set_body("apply_optimizer_preset", [](const CommandCall& call) -> Result<JsonText> {
    auto registry = make_system_registry();
    auto tools = make_system_network_tools(*registry);
    // The tools and registry have to outlive this call, which works through them. An absent
    // isUnlimited is read as false by the preset code.
    auto result = apply_optimizer_preset(OptimizerEnv{*tools, *registry, real_clock()},
                                         call.args.get<std::string>("preset"), call.args.opt<bool>("isUnlimited"));
    // An error means the run as a whole stopped. Single changes that failed arrive in
    // failed_actions of an ordinary result, so a caller has to look there too.
    if (!result) return fail(result.error());
    return to_json(*result);
  });
  r.set_body("revert_optimizer_preset", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    auto tools = make_system_network_tools(*registry);
    auto result = revert_optimizer_preset(OptimizerEnv{*tools, *registry, real_clock()});
    // As with applying, a partly failed revert is still a result, and its restore point stays for
    // another try.
    if (!result) return fail(result.error());
    return to_json(*result);
  });
  r.set_body("get_optimizer_restore_info", [](const CommandCall&) -> Result<JsonText> {
    // Null tells the caller that no restore point could be loaded; it is not an error.
    auto snapshot = load_optimizer_snapshot();
    return snapshot ? to_json(*snapshot) : JsonText::null();
  });

  r.set_body("get_system_dns_info", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    return to_json(read_system_dns_info(*make_system_network_tools(*registry)));
  });
  r.set_body("apply_system_dns", [](const CommandCall& call) -> Result<JsonText> {
    auto registry = make_system_registry();
    if (auto st = apply_dns_servers(*make_system_network_tools(*registry),
                                    call.args.opt<std::vector<std::string>>("servers"));
        !st)
      return fail(st.error());
    return JsonText::null();
  });

  r.set_body("get_metered_connection_status", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    return to_json(read_metered_connection_status(*make_system_network_tools(*registry)));
  });
  r.set_body("set_metered_connection_mode", [](const CommandCall& call) -> Result<JsonText> {
    auto registry = make_system_registry();
    auto done = apply_metered_connection_mode(*make_system_network_tools(*registry), real_clock(),
                                              call.args.get<bool>("enabled"));
    if (!done) return fail(done.error());
    // The answer carries the function's own boolean, so a caller has to tell false apart from an
    // error.
    return JsonText::boolean(*done);
  });
}

}  // namespace brolt
