/*
 * Changes the cost of the active connection and believes only what the system reports afterwards.
 * The connection profile is read first to build the change, then polled after the elevated run,
 * and config.json is written last, so a recorded choice has been seen in force. The status reader
 * uses the same profile but changes nothing.
 */
#include "desktop/core/network/metered_connection.h"

#include "common/files.h"
#include "common/paths.h"
#include "desktop/core/settings/settings_file.h"
#include "platform/metered_profile.h"

namespace brolt {

std::optional<NetOp> metered_cost_op(NetworkTools& tools, bool metered) {
  auto profile = tools.connection_profile();
  if (!profile) return std::nullopt;
  netop::ConnectionCost cost;
  cost.wlan = profile->is_wlan;
  cost.profile_name = profile->profile_name.value_or("");
  cost.adapter_id = profile->adapter_id.value_or("");
  cost.metered = metered;
  // Wi-Fi is addressed by profile name and any other connection by adapter id, so only the key
  // that will be used has to be present.
  if (cost.wlan ? cost.profile_name.empty() : cost.adapter_id.empty()) return std::nullopt;
  // The id comes from a tool's text; only a GUID may name a key.
  if (!cost.adapter_id.empty() && !is_braced_guid(cost.adapter_id)) {
    // Without a usable id a wired connection has no key left, while a Wi-Fi one still has its
    // profile name and just drops the id.
    if (!cost.wlan) return std::nullopt;
    cost.adapter_id.clear();
  }
  return NetOp{cost};
}

bool wait_for_metered_state(NetworkTools& tools, Clock& clock, bool metered) {
  // The first read comes before any sleep, so a change already in force costs no wait; a full miss
  // sleeps 12 x 500 ms = 6 s, plus the reads. A read without a profile counts as not there yet.
  for (int i = 0; i < 12; i++) {
    auto profile = tools.connection_profile();
    if (profile && profile->is_metered == metered) return true;
    clock.sleep(std::chrono::milliseconds(500));
  }
  return false;
}

Status save_metered_setting(bool enabled) {
  ConfigEdit edit;
  edit.form = ConfigForm::Indented;
  edit.change = [enabled](nlohmann::json& doc, bool) {
    // Indexing a JSON array or scalar by key throws, so a document that is not an object is left
    // as it stands.
    if (doc.is_object()) {
      doc["metered_connection_enabled"] = enabled;
      doc.erase("metered_mode_original_state");
    }
    return true;
  };
  return edit_config_file(edit);
}

Result<bool> apply_metered_connection_mode(NetworkTools& tools, Clock& clock, bool enabled) {
  auto profile = tools.connection_profile();
  // When the cost is already right no elevation is asked for, but the setting is still saved so
  // that the file agrees with the system.
  if (profile && profile->is_metered == enabled) {
    if (auto saved = save_metered_setting(enabled); !saved) return fail(saved.error());
    return enabled;
  }
  auto op = metered_cost_op(tools, enabled);
  if (!op) return fail(kNoActiveConnection);
  if (auto run = tools.apply_elevated(std::span<const NetOp>(&*op, 1), false); !run) return fail(run.error());
  // The elevated run's success alone is not enough to save the setting: a profile read must show
  // the wanted cost first.
  if (wait_for_metered_state(tools, clock, enabled)) {
    if (auto saved = save_metered_setting(enabled); !saved) return fail(saved.error());
    return enabled;
  }
  auto now = tools.connection_profile();
  return fail("Windows still reports this connection as '" + (now ? now->cost_type : std::string("unknown")) +
              "' after the change. Nothing was marked as done.");
}

MeteredConnectionStatus read_metered_connection_status(NetworkTools& tools) {
  ActiveAdapter adapter = tools.active_adapter();
  auto profile = tools.connection_profile();
  MeteredConnectionStatus s;
  s.is_metered = profile && profile->is_metered;
  // The adapter's friendly name stands in when there is no profile or the profile has no name.
  s.active_adapter_name = profile && profile->profile_name ? profile->profile_name : adapter.friendly_name;
  s.active_profile_guid = profile ? profile->adapter_id : std::nullopt;
  s.warning_message = kMeteredWarning;
  s.cost_type = profile ? profile->cost_type : "unknown";
  return s;
}

}  // namespace brolt
