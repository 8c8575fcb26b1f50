// Bodies of the quota commands: the plan, the update delayer, and the quota
// tab's status.
#include <algorithm>
#include <cmath>

#include "common/byte_units.h"
#include "common/clock.h"
#include "common/local_zone.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/quota/plan_settings.h"
#include "desktop/core/quota/quota_pause_status.h"
#include "desktop/core/quota/quota_records.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/service_control/service_control.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/settings/settings_records.h"

namespace brolt {
namespace {

using nlohmann::json;

// The saved record as the pages get it (config_as_shown).
Result<JsonText> config_answer(const Status& st, const Config& c, int64_t now, const date::time_zone* zone) {
  if (!st) return fail(st.error());
  return to_json(config_as_shown(c, now, zone));
}

// What the set-up dialog sends back for a saved amount left as it showed it:
// GB to a tenth.
uint64_t as_shown_in_setup(uint64_t bytes) {
  return gb_to_bytes(std::round(static_cast<double>(bytes) / static_cast<double>(kGiB) * 10.0) / 10.0);
}

void install_plan_commands(CommandRegistry& r) {
  r.set_body("save_quota_plan", [](const CommandCall& call) -> Result<JsonText> {
    bool unlimited = call.args.get<bool>("isUnlimited");
    auto quota_gb = call.args.opt<double>("quotaGb");
    auto reset_day = call.args.opt<std::uint32_t>("resetDay").value_or(1);
    auto starting_gb = call.args.opt<double>("startingUsedGb");
    std::string mode = unlimited ? "unlimited" : "capped";
    uint64_t quota = unlimited || !quota_gb ? 0 : gb_to_bytes(*quota_gb);
    uint64_t starting = unlimited || !starting_gb ? 0 : gb_to_bytes(std::max(*starting_gb, 0.0));
    const int64_t now = real_clock().unix_secs();
    const date::time_zone* zone = local_zone();
    Config answer;
    Status st = edit_config(
        [&](json& doc) {
          doc["broadband_mode"] = mode;
          doc["quota_setup_completed"] = true;
          doc["quota_bytes"] = quota;
          doc["reset_day"] = reset_day;
          // The dialog shows a saved amount while it counts; left as shown,
          // it keeps its moment, or the rows recorded since would be lost
          // (the amount stands for the cycle's use up to that moment only).
          // Judged by the plan being saved: a reset day moved past the
          // moment makes the amount the new cycle's, from now. An amount
          // saved without a moment stays without one: it counts beside all
          // of the cycle's rows, and a moment of now would drop them.
          const Config stored = config_from_document(doc);
          const bool left_as_shown = starting > 0 && cycle_count_at(stored, now, zone).added > 0 &&
                                     starting == as_shown_in_setup(stored.starting_used_bytes);
          if (left_as_shown) {
            // Amount and moment (or its absence) stay as they are.
          } else if (starting > 0 && now >= 0) {
            doc["starting_used_bytes"] = starting;
            doc["starting_used_at"] = now;
          } else {
            doc["starting_used_bytes"] = starting;
            doc.erase("starting_used_at");
          }
          answer = config_from_document(doc);
        },
        "Failed to save config: ");
    return config_answer(st, answer, now, zone);
  });

  r.set_body("save_brolt_config", [](const CommandCall& call) -> Result<JsonText> {
    double quota_gb = call.args.get<double>("quotaGb");
    std::uint32_t reset_day = call.args.get<std::uint32_t>("resetDay");
    uint64_t quota = gb_to_bytes(quota_gb);
    Config answer;
    Status st = edit_config(
        [&](json& doc) {
          doc["quota_bytes"] = quota;
          doc["reset_day"] = reset_day;
          doc["quota_setup_completed"] = true;
          answer = config_from_document(doc);
          // The answer echoes what was given; no "unlimited" rule applies here.
          answer.quota_bytes = quota;
          answer.quota_gb = quota_gb;
          answer.reset_day = reset_day;
        },
        "Failed to save config: ");
    return config_answer(st, answer, real_clock().unix_secs(), local_zone());
  });

  r.set_body("save_broadband_mode", [](const CommandCall& call) -> Result<JsonText> {
    const std::string& mode = call.args.get<std::string>("mode");
    Status st = edit_config(
        [&](json& doc) {
          doc["broadband_mode"] = mode;
          doc["quota_setup_completed"] = true;
        },
        "Failed to save broadband mode: ");
    if (!st) return fail(st.error());
    return JsonText::string(mode);
  });

  r.set_body("sync_smart_quota_renewal", [](const CommandCall& call) -> Result<JsonText> {
    auto text = call.args.opt<std::string>("renewalDate");
    std::optional<uint32_t> day = text ? parse_renewal_day(*text) : std::nullopt;
    Status st = edit_config(
        [&](json& doc) {
          if (day)
            doc["smart_reset_day"] = *day;
          else
            doc.erase("smart_reset_day");
        },
        "Failed to save smart reset day: ");
    if (!st) return fail(st.error());
    return day ? JsonText::unsigned_int(*day) : JsonText::null();
  });
}

void install_update_delayer_commands(CommandRegistry& r) {
  r.set_body("get_windows_update_delayer_status", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    auto status = read_update_delayer_status(*registry, real_clock());
    if (!status) return fail(status.error());
    return to_json(*status);
  });
  r.set_body("set_windows_update_delayer_mode", [](const CommandCall& call) -> Result<JsonText> {
    auto registry = make_system_registry();
    auto done = switch_windows_update_delayer(*registry, call.args.get<bool>("enabled"));
    if (!done) return fail(done.error());
    return JsonText::boolean(*done);
  });

  r.set_body("unpause_windows_updates", [](const CommandCall&) -> Result<JsonText> {
    auto registry = make_system_registry();
    if (auto st = unpause_for_quota_burn(*registry, real_clock()); !st) return fail(st.error());
    return JsonText::null();
  });

  r.set_body("get_quota_and_pause_status", [](const CommandCall& call) -> Result<JsonText> {
    auto registry = make_system_registry();
    QuotaPauseEnv env{*registry, real_clock(), call.app ? call.app->notifier() : nullptr,
                      [] { return desktop_service_control().query_service_status().is_running; }};
    auto status = read_quota_and_pause_status(env);
    if (!status) return fail(status.error());
    return to_json(*status);
  });
}

}  // namespace

void install_quota_commands(CommandRegistry& registry) {
  install_plan_commands(registry);
  install_update_delayer_commands(registry);
}

}  // namespace brolt
