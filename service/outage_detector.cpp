/*
 * Decides once per cycle whether the line is down. A VPN check comes first, then local traffic,
 * then the probes, and a VPN or heavy traffic ends the cycle before any probe is sent. What must
 * outlive a cycle sits in OutageDetectorState: the outage waiting for confirmation and the last
 * report, which the VPN and traffic branches may still withdraw. Clock, probes, backend and
 * location are reached through OutageCycleEnv, which system_outage_env fills with the service's
 * own calls.
 */
#include "service/outage_detector.h"
#include "common/settings_table.h"

#include <fmt/format.h>

#include "common/backend_client.h"
#include "common/debug_format.h"
#include "common/device_id.h"
#include "common/paths.h"
#include "common/service_log.h"
#include "service/net_inspection.h"
#include "service/report_location.h"
#include "service/usage_deltas.h"

namespace brolt {
namespace {

constexpr int64_t kRetractWindowSecs = 300;

// The "MB" in the logs are units of 1048576 bytes, so the default ceiling of 15000000 bytes prints
// as 14.31.
double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Forgets the last report; retracts it when it is at most five minutes old.
void drop_recent_report(Db& db, OutageDetectorState& state, OutageCycleEnv& env, const std::string& device_id,
                        const char* reason) {
  if (!state.last_report) return;
  RecentReport last = *state.last_report;
  // Cleared whatever the age and before the request goes out, so one report is retracted at most
  // once, even if that request fails.
  state.last_report.reset();
  // The limit is inclusive and counts whole seconds on the monotonic clock: 300 still retracts,
  // 301 does not. Setting the wall clock does not move it.
  if (whole_seconds_between(last.submitted_at, env.report.clock.mono()) <= kRetractWindowSecs)
    retract_outage_report(db, env.report, device_id, last.report_id, reason);
}

}  // namespace

// Splits at commas and skips empty pieces; blanks are not trimmed. "a,,b" gives "a" (0 to 1),
// nothing for the empty piece at 2, then "b" (3 to 4).
std::vector<std::string> outage_probe_urls() {
  const std::string v = setting_text(Setting::OutageProbeUrls);
  std::vector<std::string> urls;
  size_t start = 0;
  // With start equal to the size, after a trailing comma or for empty text, the loop runs once
  // more, adds nothing and ends.
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    if (comma > start) urls.push_back(v.substr(start, comma - start));
    start = comma + 1;
  }
  return urls;
}

// The callbacks hold `clock`, `net` and `deltas` by reference or pointer, so all three must
// outlive the returned env. The probe URLs are read once here, while the device id and the place
// are read again at each call.
OutageCycleEnv system_outage_env(Clock& clock, NetInfo& net, UsageDeltaMap* deltas) {
  OutageCycleEnv env{OutageReportEnv{clock,
                                     [](const std::string&, const std::string& body, std::chrono::milliseconds) {
                                       // Reports and retractions both pass through here and differ
                                       // in their body; the path and timeout handed in are not
                                       // used.
                                       return backend_send(BackendCall::OutageReport, body);
                                     },
                                     [&net] { return detect_vpn_adapter(net); }}};
  env.probe_urls = outage_probe_urls();
  env.probe = [](const std::string& url, std::chrono::milliseconds timeout) -> ProbeResult {
    auto ms = probe_url_latency(url, timeout);
    if (!ms) return fail(ms.error());
    // A negative time becomes 0; cast unchanged, it would turn into a huge number and count as
    // slow.
    return static_cast<uint64_t>(*ms < 0 ? 0 : *ms);
  };
  env.device_id = [] { return read_device_id(); };
  env.report_place = [] {
    ReportLocation l = read_report_location();
    return ReportPlace{l.isp, l.city, l.district, l.country, l.trust_token};
  };
  // Without deltas the callback stays empty, and run_outage_cycle then counts flushed rows alone.
  if (deltas)
    env.unflushed_bytes = [deltas]() -> std::optional<std::map<std::string, uint64_t>> {
      std::map<std::string, uint64_t> out;
      for (const auto& [name, counts] : deltas->snapshot()) out[name] += saturating_add(counts.sent, counts.received);
      return out;
    };
  return env;
}

std::string describe_outage_state(const OutageState& state) {
  struct Visitor {
    std::string operator()(const OutageHealthy& s) const {
      return fmt::format("Healthy {{ healthy_count: {}, total_probes: {} }}", s.healthy_count, s.total_probes);
    }
    std::string operator()(const OutageLocalCongestion& s) const {
      return fmt::format(
          "LocalCongestion {{ top_process: {}, process_bytes: {}, total_local_bytes: {}, problematic_probes: {} }}",
          debug_quote(s.top_process), s.process_bytes, s.total_local_bytes, s.problematic_probes);
    }
    std::string operator()(const OutageDetected& s) const {
      return fmt::format(
          "OutageDetected {{ issue_type: {}, problematic_probes: {}, total_probes: {}, total_local_bytes: {} }}",
          debug_quote(s.issue_type), s.problematic_probes, s.total_probes, s.total_local_bytes);
    }
  };
  // The visitor needs one overload per alternative of OutageState; adding an alternative without
  // one does not compile.
  return std::visit(Visitor{}, state);
}

// With the defaults (two bad probes, 800 ms) and three probes: two failures and 100 ms give "Brief
// Disruption"; one failure, 900 and 100 ms give "Packet Loss"; three times 900 ms give "High
// Latency". Exactly 800 ms is already slow.
std::optional<std::string> classify_outage(const std::vector<ProbeResult>& probes, const OutageSettings& settings) {
  uint64_t failed = 0, problematic = 0;
  for (const auto& p : probes) {
    if (!p) failed++;
    if (!p || *p >= settings.slow_threshold_ms) problematic++;
  }
  if (problematic < settings.min_bad_probes) return std::nullopt;
  // Tested before "Brief Disruption", because a run where all probes failed would usually meet
  // that condition too.
  if (failed == probes.size()) return "Total Blackout";
  if (failed >= settings.min_bad_probes) return "Brief Disruption";
  if (failed == 0 && problematic == probes.size()) return "High Latency";
  return "Packet Loss";
}

OutageState run_outage_cycle(Db& db, OutageDetectorState& state, const OutageSettings& settings, OutageCycleEnv& env) {
  (void)ensure_outage_history_table(db);
  const std::string device_id = env.device_id();

  if (env.report.vpn_adapter_active()) {
    if (state.pending) {
      append_service_log(fmt::format(
          "[OUTAGE DETECTOR] Pending outage ('{}') aborted: Local VPN adapter activated during confirmation delay.",
          state.pending->issue_type));
      state.pending.reset();
    }
    drop_recent_report(db, state, env, device_id, "VPN interface activated shortly after submission");
    // Fixed numbers: no probe ran in this branch.
    return OutageHealthy{3, 3};
  }

  // Local traffic of the last 30 seconds: flushed rows plus what is still pending.
  std::map<std::string, uint64_t> per_process;
  const int64_t since = env.report.clock.unix_secs() - 30;
  if (auto st = db.prepare(kRecentTrafficSql)) {
    st->bind_all(since);
    for (;;) {
      auto row = st->step();
      // Traffic read short would make a busy line look idle: no probe and no
      // verdict this cycle, whatever was pending waits for the next.
      if (!row) return OutageHealthy{0, 0};
      if (!*row) break;
      int64_t sum = st->col_int64(1);
      per_process[st->col_text(0)] += sum < 0 ? 0 : static_cast<uint64_t>(sum);
    }
  }
  if (env.unflushed_bytes)
    if (auto pending = env.unflushed_bytes())
      for (const auto& [name, bytes] : *pending) per_process[name] += bytes;
  uint64_t total = 0;
  std::string top = "None";
  uint64_t top_bytes = 0;
  for (const auto& [name, bytes] : per_process) {
    total += bytes;
    // Strictly greater, so on a tie the name that sorts first stays, and "None" remains when no
    // process moved a byte.
    if (bytes > top_bytes) {
      top = name;
      top_bytes = bytes;
    }
  }

  if (total >= settings.local_traffic_ceiling_bytes) {
    if (state.pending) {
      append_service_log(fmt::format(
          "[OUTAGE DETECTOR] Pending outage ('{}') aborted: Heavy local download detected ({:.2f} MB in 30s, top: {}). "
          "Classified as Local Congestion.",
          state.pending->issue_type, mib(total), top));
      state.pending.reset();
    }
    drop_recent_report(db, state, env, device_id, "Heavy local bandwidth transfer confirmed shortly after submission");
    return OutageLocalCongestion{top, top_bytes, total, 0};
  }

  std::vector<ProbeResult> probes;
  probes.reserve(env.probe_urls.size());
  // Probes run one after another, so three that use up the default 3000 ms hold the cycle for
  // about nine seconds.
  for (const auto& url : env.probe_urls)
    probes.push_back(env.probe(url, std::chrono::milliseconds(settings.probe_timeout_ms)));
  uint64_t problematic = 0;
  for (const auto& p : probes)
    if (!p || *p >= settings.slow_threshold_ms) problematic++;
  const uint64_t count = probes.size();

  auto issue = classify_outage(probes, settings);
  // One good cycle drops the pending outage, and the next bad one starts the delay afresh.
  // last_report is kept, so a later VPN or traffic finding can still retract it.
  if (!issue) {
    if (state.pending) {
      state.pending.reset();
      append_service_log(
          "[OUTAGE DETECTOR] Connection recovered during confirmation window. Outage report aborted (transient blip "
          "avoided).");
    }
    return OutageHealthy{count - problematic, count};
  }

  const MonoTime now = env.report.clock.mono();
  // The first bad cycle just starts the delay, even when the delay is zero.
  if (!state.pending) {
    append_service_log(fmt::format(
        "[OUTAGE DETECTOR] Potential outage detected ({}/{} probes failed/slow, local traffic {:.2f} MB). Entering {}s "
        "confirmation delay...",
        problematic, count, mib(total), settings.confirmation_delay_secs));
    state.pending = PendingOutage{*issue, now};
  } else if (int64_t age = whole_seconds_between(state.pending->started_at, now);
             static_cast<uint64_t>(age) < settings.confirmation_delay_secs) {
    append_service_log(
        fmt::format("[OUTAGE DETECTOR] Outage condition continuing (elapsed {}s of {}s confirmation delay). Waiting...",
                    age, settings.confirmation_delay_secs));
  } else {
    // Reached once the age equals the delay: with 20 seconds, 19 waits and 20 submits. The type
    // sent is this cycle's, so a wait begun as "Packet Loss" can be reported as "Total Blackout".
    append_service_log(fmt::format(
        "[OUTAGE DETECTOR] Outage Confirmed after {}s confirmation window: {}/{} probes failed/slow with minimal local "
        "traffic ({:.2f} MB in 30s). Submitting report: '{}'",
        age, problematic, count, mib(total), *issue));
    std::optional<std::string> id;
    if (auto submitted = submit_outage_report(db, env.report, device_id, *issue, env.report_place(), settings))
      id = *submitted;
    // Stored even with an empty id, since an accepted report may come back without one.
    state.last_report = RecentReport{id, env.report.clock.mono()};
    // If the outage lasts, the next cycle begins a new delay, and the cooldown in
    // submit_outage_report then decides whether another report goes out.
    state.pending.reset();
  }
  return OutageDetected{*issue, problematic, count, total};
}

}  // namespace brolt
