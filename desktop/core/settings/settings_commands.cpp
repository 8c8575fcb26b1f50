// Bodies of the settings, identity and sign-in commands; the quota plan's are
// in quota/quota_commands.cpp.
#include <date/date.h>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/device_id.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/settings/device_identity.h"
#include "desktop/core/settings/location_settings.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/settings/settings_records.h"
#include "desktop/core/settings/sign_in_state.h"

namespace brolt {
namespace {

using nlohmann::json;

// Made on the first call and shared by the commands below that handle the token. The language lets
// only one thread run the initialisation of a function's static, so commands on different threads
// get the same object.
SecretProtector& protector() {
  static std::unique_ptr<SecretProtector> p = make_user_secret_protector();
  return *p;
}

void install_location_and_consent_commands(CommandRegistry& r) {
  r.set_body("save_location_and_isp", [](const CommandCall& call) -> Result<JsonText> {
    // The arguments are optional: an absent one arrives as an empty optional, and
    // apply_location_change decides what that means for its member.
    LocationChange change{call.args.opt<std::string>("district"), call.args.opt<std::string>("isp"),
                          call.args.opt<std::string>("city"), call.args.opt<std::string>("country")};
    // The change runs on the document read under the edit lock, so members written by another
    // command a moment earlier are kept. The prefix given here heads the error only when the
    // replacement file cannot be created; an unusable config.json or a later write failure has its
    // own text.
    Status st = edit_config([&](json& doc) { apply_location_change(doc, change); }, "Failed to save config: ");
    if (!st) return fail(st.error());
    return JsonText::null();
  });

  r.set_body("get_connection_meta", [](const CommandCall&) -> Result<JsonText> {
    using enum ConfigKey;
    // One read serves all the members, so the answer never mixes two states of the file. While
    // config.json cannot be used, this may be the last object read whole.
    ConfigSettings config = read_desktop_config();
    // A present country of another type (null included) gives null; only
    // an absent one falls back to the code.
    ConnectionMeta meta{config.text(District), config.text(Isp), config.text(City),
                        config.find(Country) ? config.text(Country) : config.text(CountryCode)};
    return to_json(meta);
  });

  r.set_body("record_beta_consent", [](const CommandCall& call) -> Result<JsonText> {
    const std::string& stamp = call.args.get<std::string>("timestamp");
    // Capturing the reference is sound because edit_config runs the change before it returns. The
    // text is stored as given, without checking that it is a time.
    Status st = edit_config([&](json& doc) { doc["beta_consent_acknowledged_at"] = stamp; },
                            "Failed to open config for writing: ");
    if (!st) return fail(st.error());
    return JsonText::null();
  });

  r.set_body("get_beta_consent_status", [](const CommandCall&) -> Result<JsonText> {
    // Null tells the page that no acknowledgement text is stored.
    auto v = read_desktop_config().text(ConfigKey::BetaConsentAcknowledgedAt);
    return v ? JsonText::string(*v) : JsonText::null();
  });

  // Asks read_config() rather than the raw member, so its rules for a missing key or an unusable
  // file hold here too.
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
    // The id comes from the same call as in get_anonymous_device_id, so the two answers agree.
    return to_json(DeviceIdentity{read_device_id(), device_name()});
  });

  r.set_body("set_user_id", [](const CommandCall& call) -> Result<JsonText> {
    // An absent or blank userId is a sign-out, not an error, and takes the stored token with it.
    if (auto st = set_user_id(call.args.opt<std::string>("userId"), protector()); !st) return fail(st.error());
    return JsonText::null();
  });
  r.set_body("save_trust_token", [](const CommandCall& call) -> Result<JsonText> {
    if (auto st = save_trust_token(call.args.opt<std::string>("token"), protector()); !st) return fail(st.error());
    return JsonText::null();
  });
  r.set_body("get_trust_token", [](const CommandCall&) -> Result<JsonText> {
    // This read can also write: a token found only in config.json is moved to auth.json on the
    // way. A token that cannot be unsealed gives null, like an absent one.
    auto token = load_trust_token(protector());
    return token ? JsonText::string(*token) : JsonText::null();
  });
}

}  // namespace

void install_settings_commands(CommandRegistry& registry) {
  install_location_and_consent_commands(registry);
  install_identity_commands(registry);
}

}  // namespace brolt
