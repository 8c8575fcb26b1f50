/*
 * Applies an optimizer preset and later puts the old settings back. Both directions build a Plan,
 * which pairs the changes with the sentences shown to the user, send its ops as one elevated
 * batch, and sort the sentences by the outcomes that come back in the same order. Three stored
 * records tie the two together: the snapshot of the state before the first preset, the list of
 * settings changed since, and the active preset's name. The snapshot has to be written before any
 * op runs, and the records are settled only once the outcomes are known. The metered change takes
 * its own path, since its sentence depends on whether the system confirms it.
 */
#include "desktop/core/network/optimizer_presets.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "desktop/core/network/metered_connection.h"
#include "desktop/core/network/optimizer_audit.h"
#include "desktop/core/network/optimizer_probes.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "desktop/core/quota/update_delayer.h"
#include "desktop/core/settings/settings_file.h"
#include "platform/network_readings.h"

namespace brolt {
namespace {

using namespace netop;

// One sentence of the result and the ops it stands for; a sentence without
// ops tells of something done while the list was built, and why that failed.
struct Row {
  std::string action;
  // Indexes into Plan::ops, which are also the indexes of the matching outcomes.
  std::vector<size_t> ops;
  std::optional<std::string> error;
};

// Ops are only ever appended: an index handed out earlier must keep pointing at the same op, and
// the outcomes are matched to the ops by position.
struct Plan {
  std::vector<NetOp> ops;
  std::vector<Row> rows;
  // The inner braces make a list holding the one index, not a vector of that length.
  void add(NetOp op, std::string action) { rows.push_back({std::move(action), {add_unlisted(std::move(op))}}); }
  // One sentence for two ops: a failure of either fails the sentence, while one done and one
  // skipped still counts as done.
  void add_both(NetOp first, NetOp second, std::string action) {
    size_t a = add_unlisted(std::move(first));
    rows.push_back({std::move(action), {a, add_unlisted(std::move(second))}});
  }
  // With no ops behind it, such a row counts as having taken effect unless an error is given.
  void note(std::string action, std::optional<std::string> error = std::nullopt) {
    rows.push_back({std::move(action), {}, std::move(error)});
  }
  // An op whose sentence comes later (the metered change).
  size_t add_unlisted(NetOp op) {
    ops.push_back(std::move(op));
    return ops.size() - 1;
  }
};

// Why a row did not take effect: its first failure, else, when none of its
// ops did anything, the first reason for skipping; none when it took effect.
std::optional<std::string> row_failure(const Row& row, const std::vector<OpOutcome>& outcomes) {
  if (row.error) return row.error;
  std::optional<std::string> skipped;
  // A row without ops starts as done, since whatever it tells of has already happened.
  bool done = row.ops.empty();
  for (size_t i : row.ops) {
    const OpOutcome& o = outcomes.at(i);
    // A failure wins even after an op that was done: {Done, Failed} gives the failure's reason,
    // {Done, Skipped} gives none, and two skipped ops give the first one's reason.
    if (o.state == OpState::Failed) return o.reason;
    if (o.state == OpState::Skipped && !skipped) skipped = o.reason;
    if (o.state == OpState::Done) done = true;
  }
  if (done) return std::nullopt;
  return skipped;
}

// Appends to both lists in plan order. An op added without a row, the metered one, does not show
// up here and is reported by the callers.
void sort_rows(const Plan& plan, const std::vector<OpOutcome>& outcomes, std::vector<std::string>& took_effect,
               std::vector<FailedAction>& failed) {
  for (const auto& row : plan.rows) {
    if (auto why = row_failure(row, outcomes))
      failed.push_back({row.action, *why});
    else
      took_effect.push_back(row.action);
  }
}

// The name a change goes by in the list of changed settings; none for the
// changes a revert has nothing to put back for.
std::optional<std::string> setting_of(const NetOp& op) {
  // These names are stored and later compared with the strings the revert passes to
  // ChangedSettings::has. A name changed on one side only would make the revert pass over that
  // setting.
  if (std::holds_alternative<DnsServers>(op)) return "dns";
  if (std::holds_alternative<DeliveryOptimization>(op)) return "delivery_optimization";
  if (std::holds_alternative<ConnectionCost>(op)) return "metered_connection";
  if (std::holds_alternative<Autotuning>(op)) return "tcp_autotuning";
  if (std::holds_alternative<CongestionProvider>(op)) return "congestion_provider";
  if (std::holds_alternative<ReceiveSideScaling>(op)) return "rss";
  if (std::holds_alternative<Ecn>(op)) return "ecn";
  if (std::holds_alternative<AdapterMtu>(op)) return "mtu";
  if (std::holds_alternative<EnergyEfficientEthernet>(op)) return "eee";
  // The DNS flush and the two stack resets end here, so they are neither recorded as changed nor
  // able to hold back a restore point.
  return std::nullopt;
}

// With `done` false this gathers skipped ops as well as failed ones. For Ecn done, FlushDns done
// and AdapterMtu skipped, true gives {"ecn"} and false gives {"mtu"}. A name can appear twice if
// two ops share it.
std::vector<std::string> settings_with(const std::vector<NetOp>& ops, const std::vector<OpOutcome>& outcomes,
                                       bool done) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ops.size(); i++)
    if ((outcomes.at(i).state == OpState::Done) == done)
      if (auto name = setting_of(ops[i])) out.push_back(*name);
  return out;
}

// The audit has to come from before any change, because its readings become what a revert writes
// back. The servers are stored even when DNS is automatic; is_dhcp decides at the revert whether
// they are used.
NetworkOptimizerSnapshot snapshot_from(const OptimizerAudit& a, const std::string& preset, WallTime now) {
  NetworkOptimizerSnapshot s;
  s.timestamp = local_rfc3339(now);
  s.applied_preset = preset;
  s.adapter_name = a.adapter_name;
  s.dns_servers = a.current_dns;
  s.is_dhcp = a.is_dhcp_dns;
  s.metered_connection = a.metered_connection;
  s.delivery_optimization_p2p = a.delivery_optimization_p2p;
  s.tcp_autotuning = a.tcp_autotuning_level;
  s.eee_enabled = a.eee_enabled;
  s.congestion_provider = a.congestion_provider;
  s.rss_enabled = a.rss_enabled;
  s.ecn_enabled = a.ecn_enabled;
  s.mtu = a.current_mtu;
  return s;
}

bool config_says_metered() { return read_desktop_config().flag_or_default(ConfigKey::MeteredConnectionEnabled); }

// The match is exact, so the caller trims and lowercases the name first. A name added here also
// needs a branch in add_preset_rows, or it would produce no rows.
bool is_preset_name(const std::string& preset) {
  for (const char* name : {"auto", "unified", "gaming", "streaming", "data_saver", "repair"})
    if (preset == name) return true;
  return false;
}

// The rows of a preset named by is_preset_name, in order.
void add_preset_rows(const OptimizerEnv& env, const std::string& preset, const std::string& alias, bool is_unlimited,
                     Plan& plan) {
  const ResolverAddresses& r = env.resolvers;
  if (preset == "auto" || preset == "unified") {
    plan.add(CongestionProvider{"cubic"}, "Activated CUBIC TCP congestion control (loss-resistant high throughput)");
    plan.add(Autotuning{"normal"}, "Set TCP Window Auto-Tuning to Normal (removes 64 KB throughput bottleneck)");
    plan.add(ReceiveSideScaling{alias, true}, "Enabled Receive-Side Scaling (RSS) across all CPU cores");
    plan.add(Ecn{true}, "Enabled Explicit Congestion Notification (ECN) to prevent buffer drops");
    plan.add(EnergyEfficientEthernet{alias, false}, "Disabled Energy-Efficient Ethernet micro-sleep on adapter");
    plan.add(DeliveryOptimization{1}, "Disabled Windows Delivery Optimization P2P uploads (eliminates ping spikes)");
    plan.add(DnsServers{alias, {r.cloudflare_primary, r.google_primary}},
             fmt::format("Configured Anycast DNS (Cloudflare {} / Google {})", r.cloudflare_primary, r.google_primary));
    // Only a probed MTU below the default leads to a change; at the default or above, the
    // adapter's own value is left alone and no sentence is shown.
    if (std::uint32_t mtu = env.tools.optimal_mtu(); mtu < kDefaultMtu)
      plan.add(AdapterMtu{alias, mtu},
               fmt::format("Aligned adapter MTU to {} for PPPoE (eliminates upstream fragmentation)", mtu));
    plan.add(FlushDns{}, "Flushed Windows DNS resolver cache");
  } else if (preset == "gaming") {
    plan.add(
        DnsServers{alias, {r.cloudflare_primary, r.cloudflare_secondary}},
        fmt::format("Applied Ultra-Low Latency Anycast DNS ({}, {})", r.cloudflare_primary, r.cloudflare_secondary));
    plan.add(DeliveryOptimization{1}, "Disabled Windows Update P2P Internet uploads (stops ping spikes)");
    plan.add(EnergyEfficientEthernet{alias, false}, "Disabled Energy-Efficient Ethernet micro-sleep on adapter");
    plan.add(Autotuning{"normal"}, "Verified TCP Auto-Tuning is set to Normal");
    plan.add(FlushDns{}, "Flushed Windows DNS resolver cache");
  } else if (preset == "streaming") {
    plan.add(DnsServers{alias, {r.cloudflare_primary, r.google_primary}},
             fmt::format("Applied High-Throughput CDN DNS ({}, {})", r.cloudflare_primary, r.google_primary));
    plan.add(DeliveryOptimization{1}, "Freed upload channel from background seeding to eliminate bufferbloat");
    plan.add(Autotuning{"normal"}, "Configured TCP Window Auto-Tuning for high-bandwidth streaming");
    plan.add(FlushDns{}, "Flushed Windows DNS resolver cache");
  } else if (preset == "data_saver") {
    // On an unlimited connection the delayer is left as it is, neither switched on nor off.
    if (!is_unlimited) {
      // Switched on now, before the prompt: a declined prompt leaves it on.
      auto switched = switch_windows_update_delayer(env.registry, true);
      // A failed switch becomes this row's error and does not stop the remaining changes.
      plan.note(
          "Smart Windows Update Delayer is on (holds updates mid-cycle, releases them when leftover quota would "
          "expire)",
          switched ? std::nullopt : std::make_optional(switched.error()));
    }
    plan.add(DeliveryOptimization{0}, "Blocked Windows Update from seeding your data to other PCs");
    plan.add(FlushDns{}, "Flushed Windows DNS resolver cache");
  } else if (preset == "repair") {
    // An empty server list stands for automatic DNS, here and in the revert.
    plan.add(DnsServers{alias, {}}, "Reset DNS servers to Automatic (DHCP)");
    // The resets have no setting name, so a later revert does not try to undo them.
    plan.add_both(ResetWinsock{}, ResetIpStack{},
                  "Reset Winsock catalog and TCP/IP stack (takes full effect after a restart)");
    plan.add(Autotuning{"normal"}, "Restored TCP Auto-Tuning to Windows Normal");
    plan.add(DeliveryOptimization{std::nullopt}, "Restored Windows Delivery Optimization to default");
    plan.add(FlushDns{}, "Flushed Windows DNS resolver cache");
  }
}

// Gives an empty array when nothing failed.
JsonText failed_json(const std::vector<FailedAction>& failed) {
  JsonWriter w;
  w.begin_array();
  for (const auto& f : failed) w.begin_object().field("action", f.action).field("error", f.error).end_object();
  w.end_array();
  return w.take();
}

const char* bool_text(bool b) { return b ? "true" : "false"; }
const char* state_text(bool b) { return b ? "enabled" : "disabled"; }

}  // namespace

JsonText to_json(const OptimizerApplyResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("success", r.success)
      .field("preset", r.preset)
      .field("applied_actions", r.applied_actions)
      .field("snapshot_taken", r.snapshot_taken)
      .field("failed_actions", failed_json(r.failed_actions))
      .end_object();
  return w.take();
}

JsonText to_json(const OptimizerRevertResult& r) {
  JsonWriter w;
  w.begin_object()
      .field("success", r.success)
      .field("restored_actions", r.restored_actions)
      .field("failed_actions", failed_json(r.failed_actions))
      .end_object();
  return w.take();
}

// Errors returned before the batch leave the system's settings as they were, apart from the update
// delayer that data_saver may have switched. Once the batch has run, single failures are reported
// in the result instead.
Result<OptimizerApplyResult> apply_optimizer_preset(const OptimizerEnv& env, std::string_view raw,
                                                    std::optional<bool> is_unlimited_arg) {
  const bool is_unlimited = is_unlimited_arg.value_or(false);
  // " Gaming " becomes "gaming", which is also the form stored as the active preset.
  const std::string preset = lower_unicode(trim_white_space(raw));
  // Refused before anything is measured, written or changed.
  if (!is_preset_name(preset))
    return fail("Unknown preset '" + std::string(raw) + "'. Valid: Auto, Gaming, Streaming, Data Saver, Repair");
  if (auto st = env.tools.changes_possible(); !st) return fail(st.error());
  ActiveAdapter adapter = env.tools.active_adapter();
  if (!adapter.friendly_name) return fail("Could not identify your active network adapter, so no changes were made.");
  const std::string alias = *adapter.friendly_name;

  OptimizerApplyResult result;
  result.preset = preset;
  // Applying a second preset keeps the first one's restore point, so a revert goes back to the
  // state before any preset and not to the one in between.
  if (!optimizer_snapshot_exists()) {
    OptimizerAudit audit = build_optimizer_audit(env.tools);
    auto written = write_optimizer_snapshot(snapshot_from(audit, preset, env.clock.wall()));
    // Without a stored restore point nothing is changed, since there would be no way back.
    if (!written) return fail(written.error());
    // Only a snapshot written by this call may be removed by it later on.
    result.snapshot_taken = *written == SnapshotWrite::Written;
    // A new restore point: nothing has been changed since it was taken.
    if (result.snapshot_taken) write_optimizer_changed_settings(std::vector<std::string>{});
  }

  Plan plan;
  auto profile = env.tools.connection_profile();
  const bool metered = profile && profile->is_metered;
  std::optional<size_t> metered_op;
  // An unlimited plan lifts the metered flag under any preset; otherwise only repair does, and
  // only when the settings file says metering was switched on. A metered connection outside these
  // cases stays metered.
  if (metered && (is_unlimited || (preset == "repair" && config_says_metered()))) {
    // Goes in ahead of the preset's ops and without a row, as its sentence depends on the wait
    // further down. If no op is available, the change is left out without a message.
    if (auto op = metered_cost_op(env.tools, false)) metered_op = plan.add_unlisted(*op);
  }
  add_preset_rows(env, preset, alias, is_unlimited, plan);

  // A restore point of this call is only kept when something took effect:
  // otherwise there is nothing to put back, and a revert would offer to.
  auto forget_restore_point = [&result] {
    // A restore point from an earlier preset still describes changes in force, so it must survive
    // a failure here.
    if (!result.snapshot_taken) return;
    delete_optimizer_snapshot();
    write_optimizer_changed_settings(std::nullopt);
  };
  auto outcomes = env.tools.apply_elevated(plan.ops, true);
  if (!outcomes) {
    // The batch gives an error when nothing in it took effect, so a restore point made by this
    // call has nothing to undo.
    forget_restore_point();
    return fail(outcomes.error());
  }
  sort_rows(plan, *outcomes, result.applied_actions, result.failed_actions);

  if (metered_op) {
    const OpOutcome& o = outcomes->at(*metered_op);
    if (o.state != OpState::Done) {
      result.failed_actions.push_back(
          {"Turned off metered connection (Windows now reports it as unrestricted)", o.reason});
    } else if (wait_for_metered_state(env.tools, env.clock, false)) {
      // The system took the change; a record the settings file refuses does not undo it.
      (void)save_metered_setting(false);
      result.applied_actions.push_back("Turned off metered connection (Windows now reports it as unrestricted)");
    } else {
      // An unconfirmed change is still listed as applied, because the op ran. That keeps the
      // restore point, and the next step records the setting as changed.
      result.applied_actions.push_back("Tried to turn off metered connection, but Windows still reports it as metered");
    }
  }
  // An unknown list stays unknown, so that the revert puts back everything.
  if (auto changed = read_optimizer_changed_settings()) {
    for (auto& name : settings_with(plan.ops, *outcomes, true)) changed->push_back(std::move(name));
    write_optimizer_changed_settings(changed);
  }
  if (!result.applied_actions.empty()) {
    write_active_optimizer_preset(preset);
  } else {
    // Reached when every sentence failed or was skipped. The flag is cleared after the call
    // because forget_restore_point reads it; an older restore point and the active preset's name
    // stay untouched.
    forget_restore_point();
    result.snapshot_taken = false;
  }
  return result;
}

namespace {

// The settings the presets changed; none recorded means all of them.
struct ChangedSettings {
  // Read once, on construction, so the object has to be made before settle_restore_point rewrites
  // the stored list.
  std::optional<std::vector<std::string>> names = read_optimizer_changed_settings();
  bool has(const char* setting) const {
    // No list answers true for every setting, while an empty list answers false for every one.
    return !names || std::find(names->begin(), names->end(), setting) != names->end();
  }
};

// The snapshot's DNS servers back on the adapter, or automatic ones.
Status add_dns_restore(Plan& plan, const NetworkOptimizerSnapshot& snap, const std::string& alias) {
  // A snapshot marked static but without servers falls through to automatic DNS.
  if (!snap.is_dhcp && !snap.dns_servers.empty()) {
    // The file is writable by other accounts: only address literals may reach a command.
    std::vector<std::string> servers;
    std::string shown;
    for (const auto& s : snap.dns_servers) {
      std::string bare;
      for (char c : s)
        if (c != '\'') bare += c;
      if (!is_ip_literal(bare))
        return fail("Failed to parse snapshot: dns_servers holds a value that is not an IP address");
      servers.push_back(bare);
      // The sentence shows the text as the snapshot holds it, quotes included.
      shown += (shown.empty() ? "" : ", ") + s;
    }
    plan.add(DnsServers{alias, servers}, "Restored previous DNS: " + shown);
  } else {
    plan.add(DnsServers{alias, {}}, "Restored DNS to Automatic (DHCP)");
  }
  return {};
}

// The metered flag's change when the connection's differs from the
// snapshot's; its row is written after the wait for the system to take it.
std::optional<size_t> add_metered_restore(Plan& plan, const OptimizerEnv& env, const NetworkOptimizerSnapshot& snap) {
  auto profile = env.tools.connection_profile();
  // A missing profile counts as not metered: nothing is done if the snapshot was unmetered too,
  // and the flag is set if it was metered.
  if (profile ? profile->is_metered != snap.metered_connection : snap.metered_connection) {
    if (auto op = metered_cost_op(env.tools, snap.metered_connection)) return plan.add_unlisted(*op);
  }
  return std::nullopt;
}

// The transport and adapter settings the snapshot holds.
void add_tuning_restores(Plan& plan, const NetworkOptimizerSnapshot& snap, const std::string& alias,
                         const ChangedSettings& changed) {
  if (changed.has("tcp_autotuning")) {
    // An unknown level is replaced by "normal" instead of failing the revert.
    const std::string level = is_autotuning_level(snap.tcp_autotuning) ? snap.tcp_autotuning : "normal";
    plan.add(Autotuning{level}, "Restored TCP Auto-Tuning to " + level);
  }
  if (snap.congestion_provider && changed.has("congestion_provider")) {
    const std::string& p = *snap.congestion_provider;
    // A provider outside these four, whatever its text, is restored as "default".
    std::string provider = (p == "bbr" || p == "cubic" || p == "dctcp" || p == "newreno") ? p : "default";
    plan.add(CongestionProvider{provider}, "Restored TCP Congestion Provider to " + provider);
  }
  if (snap.rss_enabled && changed.has("rss"))
    plan.add(ReceiveSideScaling{alias, *snap.rss_enabled},
             std::string("Restored Receive-Side Scaling to ") + state_text(*snap.rss_enabled));
  if (snap.ecn_enabled && changed.has("ecn"))
    plan.add(Ecn{*snap.ecn_enabled}, std::string("Restored ECN capability to ") + state_text(*snap.ecn_enabled));
  // An MTU no adapter could have is not written back.
  if (snap.mtu && *snap.mtu >= kMinMtu && *snap.mtu <= kMaxMtu && changed.has("mtu"))
    plan.add(AdapterMtu{alias, *snap.mtu}, fmt::format("Restored adapter MTU to {}", *snap.mtu));
  // The presets only ever turn this off, so there is something to put back only if it was on
  // before; false and unknown need no op.
  if (snap.eee_enabled == true && changed.has("eee"))
    plan.add(EnergyEfficientEthernet{alias, true}, "Restored Energy-Efficient Ethernet setting");
}

// The metered flag's row, once the system confirms the change or does not.
void report_metered_restore(OptimizerRevertResult& result, const OptimizerEnv& env,
                            const NetworkOptimizerSnapshot& snap, const OpOutcome& o) {
  const char* v = bool_text(snap.metered_connection);
  if (o.state != OpState::Done) {
    result.failed_actions.push_back({std::string("Restored Metered Connection to ") + v, o.reason});
  } else if (wait_for_metered_state(env.tools, env.clock, snap.metered_connection)) {
    // The system took the change; a record the settings file refuses does not undo it.
    (void)save_metered_setting(snap.metered_connection);
    result.restored_actions.push_back(std::string("Restored Metered Connection to ") + v);
  } else {
    // Listed as restored although unconfirmed. Its op counts as done, so this setting does not
    // keep the restore point for another revert.
    result.restored_actions.push_back(std::string("Attempted to restore metered state to ") + v +
                                      ", but Windows did not confirm the change");
  }
}

// What could not be put back keeps its restore point, for another revert;
// a full revert forgets the restore point and the active preset.
void settle_restore_point(const Plan& plan, const std::vector<OpOutcome>& outcomes) {
  // Skipped changes count as left over too. With dns done and mtu failed, the stored list shrinks
  // to {"mtu"}, and the next revert tries only that from the same snapshot.
  std::vector<std::string> left = settings_with(plan.ops, outcomes, false);
  if (!left.empty()) {
    write_optimizer_changed_settings(left);
    return;
  }
  delete_optimizer_snapshot();
  write_optimizer_changed_settings(std::nullopt);
  write_active_optimizer_preset(std::nullopt);
}

}  // namespace

// Rebuilds the old state from the snapshot alone, without running a new audit. Any error returned
// here leaves the snapshot, the changed list and the active preset in place, so the revert can be
// tried again.
Result<OptimizerRevertResult> revert_optimizer_preset(const OptimizerEnv& env) {
  if (!optimizer_snapshot_exists()) return fail("No previous snapshot found to revert to.");
  // Loaded separately from the check above, so that a restore point that exists but cannot be read
  // gives its own error.
  auto loaded = load_optimizer_snapshot_file();
  if (!loaded) return fail(loaded.error());
  const NetworkOptimizerSnapshot& snap = *loaded;

  std::string alias;
  // The adapter named in the snapshot is used even if another one is active now.
  if (snap.adapter_name)
    alias = *snap.adapter_name;
  else
    alias = env.tools.active_adapter().friendly_name.value_or("Ethernet");

  // Only what the presets changed is put back; a setting changed since by
  // someone else is theirs.
  const ChangedSettings changed;
  Plan plan;
  if (changed.has("dns")) {
    // Stops before the batch runs, so a snapshot with a bad DNS entry changes nothing.
    if (auto st = add_dns_restore(plan, snap, alias); !st) return fail(st.error());
  }
  if (changed.has("delivery_optimization")) {
    if (snap.delivery_optimization_p2p)
      plan.add(DeliveryOptimization{std::nullopt}, "Restored Windows Delivery Optimization to default");
    else
      plan.add(DeliveryOptimization{1}, "Restored previous Delivery Optimization policy");
  }
  std::optional<size_t> metered_op;
  if (changed.has("metered_connection")) metered_op = add_metered_restore(plan, env, snap);
  add_tuning_restores(plan, snap, alias, changed);
  // Added whatever the list says, so the batch has at least one op. It has no setting name, so its
  // failure alone does not keep the restore point.
  plan.add(FlushDns{}, "Flushed DNS resolver cache");

  auto outcomes = env.tools.apply_elevated(plan.ops, true);
  if (!outcomes) return fail(outcomes.error());
  OptimizerRevertResult result;
  sort_rows(plan, *outcomes, result.restored_actions, result.failed_actions);
  if (metered_op) report_metered_restore(result, env, snap, outcomes->at(*metered_op));
  // Comes last because it may delete the snapshot and rewrite the changed list, which hold what
  // another attempt would need.
  settle_restore_point(plan, *outcomes);
  return result;
}

}  // namespace brolt
