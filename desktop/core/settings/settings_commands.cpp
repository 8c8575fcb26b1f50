// Bodies of the settings, identity and sign-in commands.
#include <date/date.h>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/device_id.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/settings/device_identity.h"
#include "desktop/core/settings/location_settings.h"
#include "desktop/core/settings/plan_settings.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/settings/settings_records.h"
#include "desktop/core/settings/sign_in_state.h"

namespace brolt {
namespace {

using nlohmann::json;

SecretProtector& protector() {
  static std::unique_ptr<SecretProtector> p = make_user_secret_protector();
  return *p;
}

Result<JsonText> config_answer(const Status& st, const Config& c) {
  if (!st) return fail(st.error());
  return to_json(c);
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
    Config answer;
    Status st = edit_config(
        [&](json& doc) {
          doc["broadband_mode"] = mode;
          doc["quota_setup_completed"] = true;
          doc["quota_bytes"] = quota;
          doc["reset_day"] = reset_day;
          doc["starting_used_bytes"] = starting;
          answer = config_from_document(doc);
        },
        "Failed to save config: ");
    return config_answer(st, answer);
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
    return config_answer(st, answer);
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

void install_location_and_consent_commands(CommandRegistry& r) {
  r.set_body("save_location_and_isp", [](const CommandCall& call) -> Result<JsonText> {
    LocationChange change{call.args.opt<std::string>("district"), call.args.opt<std::string>("isp"),
                          call.args.opt<std::string>("city"), call.args.opt<std::string>("country")};
    Status st = edit_config([&](json& doc) { apply_location_change(doc, change); }, "Failed to save config: ");
    if (!st) return fail(st.error());
    return JsonText::null();
  });

  r.set_body("get_connection_meta", [](const CommandCall&) -> Result<JsonText> {
    using enum ConfigKey;
    ConfigSettings config = read_desktop_config();
    // A present country of another type (null included) gives null; only
    // an absent one falls back to the code.
    ConnectionMeta meta{config.text(District), config.text(Isp), config.text(City),
                        config.find(Country) ? config.text(Country) : config.text(CountryCode)};
    return to_json(meta);
  });

  r.set_body("record_beta_consent", [](const CommandCall& call) -> Result<JsonText> {
    const std::string& stamp = call.args.get<std::string>("timestamp");
    Status st = edit_config([&](json& doc) { doc["beta_consent_acknowledged_at"] = stamp; },
                            "Failed to open config for writing: ");
    if (!st) return fail(st.error());
    return JsonText::null();
  });

  r.set_body("get_beta_consent_status", [](const CommandCall&) -> Result<JsonText> {
    auto v = read_desktop_config().text(ConfigKey::BetaConsentAcknowledgedAt);
    return v ? JsonText::string(*v) : JsonText::null();
  });

  r.set_body("get_telemetry_opt_in",
             [](const CommandCall&) -> Result<JsonText> { return JsonText::boolean(read_config().telemetry_opt_in); });

  r.set_body("set_telemetry_opt_in", [](const CommandCall& call) -> Result<JsonText> {
    bool enabled = call.args.get<bool>("enabled");
    Status st = edit_config([&](json& doc) { doc["telemetry_opt_in"] = enabled; }, "Failed to save config: ");
    if (!st) return fail(st.error());
    return JsonText::null();
  });
}

void install_identity_commands(CommandRegistry& r) {
  r.set_body("get_anonymous_device_id",
             [](const CommandCall&) -> Result<JsonText> { return JsonText::string(read_device_id()); });
  r.set_body("get_device_hardware_id_cmd",
             [](const CommandCall&) -> Result<JsonText> { return JsonText::string(compute_hardware_id()); });
  r.set_body("get_device_identity", [](const CommandCall&) -> Result<JsonText> {
    return to_json(DeviceIdentity{read_device_id(), device_name()});
  });

  r.set_body("set_user_id", [](const CommandCall& call) -> Result<JsonText> {
    if (auto st = set_user_id(call.args.opt<std::string>("userId"), protector()); !st) return fail(st.error());
    return JsonText::null();
  });
  r.set_body("save_trust_token", [](const CommandCall& call) -> Result<JsonText> {
    if (auto st = save_trust_token(call.args.opt<std::string>("token"), protector()); !st) return fail(st.error());
    return JsonText::null();
  });
  r.set_body("get_trust_token", [](const CommandCall&) -> Result<JsonText> {
    auto token = load_trust_token(protector());
    return token ? JsonText::string(*token) : JsonText::null();
  });
}

}  // namespace

void install_settings_commands(CommandRegistry& registry) {
  install_plan_commands(registry);
  install_location_and_consent_commands(registry);
  install_identity_commands(registry);
}

}  // namespace brolt
