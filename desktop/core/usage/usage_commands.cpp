// Bodies of the usage, history, outage-notice and beta-signal commands.
#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/device_id.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/beta_signals.h"
#include "desktop/core/usage/outage_notices.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_records.h"
#include "desktop/core/usage/usage_rollup.h"

namespace brolt {
namespace {

// Built on the first call and kept until the process ends, so later calls share one source. The
// language makes the construction thread-safe, but calls on the source are not serialised here.
NetworkUsageSource& system_usage() {
  static std::unique_ptr<NetworkUsageSource> s = make_system_network_usage();
  return *s;
}

}  // namespace

// The bodies capture nothing: settings, clock and zone are asked for at each call, not once at
// registration. A failure passes on the error text of the function underneath.
void install_usage_commands(CommandRegistry& r) {
  r.set_body("get_network_usage_totals", [](const CommandCall& call) -> Result<JsonText> {
    // One reading of the zone for the cycle and its entered usage.
    auto totals = plan_usage_totals(read_config(), system_usage(), real_clock().unix_secs(), local_zone(),
                                    call.args.opt<std::string>("timeframe"));
    if (!totals) return fail(totals.error());
    return to_json(*totals);
  });

  r.set_body("get_latency_history", [](const CommandCall& call) -> Result<JsonText> {
    // The limit is handed on as an optional; no default is filled in here.
    auto rows = read_latency_history(call.args.opt<std::uint32_t>("limit"));
    if (!rows) return fail(rows.error());
    return to_json(*rows);
  });
  r.set_body("get_speed_test_history", [](const CommandCall& call) -> Result<JsonText> {
    auto rows = read_speed_test_history(call.args.opt<std::uint32_t>("limit"));
    if (!rows) return fail(rows.error());
    return to_json(*rows);
  });
  r.set_body("get_daily_device_usage_rollup", [](const CommandCall& call) -> Result<JsonText> {
    auto rows = daily_usage_from_db(real_clock().unix_secs(), call.args.opt<std::uint32_t>("daysBack"));
    if (!rows) return fail(rows.error());
    return to_json(*rows);
  });

  r.set_body("get_latest_outage_notification", [](const CommandCall&) -> Result<JsonText> {
    // No notice is a successful answer, and a failed read looks the same to the page.
    return to_json(load_latest_outage_notification(real_clock().unix_secs()));
  });
  r.set_body("get_outage_detector_status", [](const CommandCall&) -> Result<JsonText> {
    return to_json(outage_detector_status(read_device_id(), real_clock().unix_secs()));
  });
  r.set_body("dismiss_outage_notification", [](const CommandCall& call) -> Result<JsonText> {
    // Read with get, not opt, since a dismissal has no meaning without an id.
    if (auto st = dismiss_outage(call.args.get<std::int64_t>("notificationId")); !st) return fail(st.error());
    // Also the answer when there was no database or no row with that id.
    return JsonText::null();
  });

  r.set_body("check_desktop_beta_signals", [](const CommandCall&) -> Result<JsonText> {
    // There is no error branch because a failed source already shows as zero or false in the
    // signals.
    return to_json(collect_beta_signals(beta_signal_sources()));
  });
}

}  // namespace brolt
