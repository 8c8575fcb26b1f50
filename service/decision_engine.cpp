/*
 * Judges from the billing cycle's usage whether Windows updates should stay paused, applies the
 * result to the registry and then may send a usage summary. run_decision_engine gathers settings,
 * usage and the end-of-support date into a DecisionInput, and decide_update_pause turns that into
 * a Verdict without touching the log or the registry itself. The run logs the verdict's messages
 * and writes or clears the pause before it considers telemetry. The send throttle is shared
 * process-wide, so it carries over from one run to the next.
 */
#include "service/decision_engine.h"

#include <cmath>

#include <fmt/format.h>

#include "common/backend_client.h"
#include "common/billing_cycle.h"
#include "common/byte_units.h"
#include "common/json_writer.h"
#include "common/service_log.h"
#include "platform/folder_rights.h"
#include "service/eol_check.h"
#include "service/net_inspection.h"
#include "service/service_config.h"
#include "service/submission.h"

namespace brolt {
namespace {

using namespace std::chrono;

// Taken off the end-of-support date: with support ending on 14 October, the ceiling is 15 August
// at 00:00 UTC.
constexpr auto kEolMargin = seconds(5'184'000);  // 60 days
// Counted from `now` on each mid-cycle verdict, so repeated runs keep moving the pause on, while a
// pause that is not renewed runs out within this time.
constexpr auto kMaxPause = seconds(2'592'000);   // 30 days

// In the zone the cycle was computed in, not the one the process started with.
std::string local_date(WallTime t, const date::time_zone* zone) {
  const int64_t unix = duration_cast<seconds>(t.time_since_epoch()).count();
  return format_local(local_time_at(unix, zone ? zone : local_zone()), "%Y-%m-%d");
}

std::string utc_date(sys_days d) {
  year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

}  // namespace

std::string format_bytes(uint64_t bytes) {
  if (bytes == 0) return "0 B";
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int i = 0;
  uint64_t scale = 1;
  // Whole-number division picks the unit: 1536 bytes pass once, giving scale 1024 and "1.50 KB". A
  // value just under a step stays in the smaller unit, so 1048575 bytes print as "1024.00 KB". The
  // `i < 4` bound keeps the index inside `units`; larger amounts stay in TB.
  while (i < 4 && bytes / scale >= 1024) {
    scale *= 1024;
    i++;
  }
  return fmt::format("{:.2f} {}", static_cast<double>(bytes) / static_cast<double>(scale), units[i]);
}

// The order of the checks is their precedence: the user's switch, then a plan without a quota,
// then the end of support, and last the stage of the cycle. A return that does not set `action`
// leaves the default Clear, which makes the caller remove the pause.
Verdict decide_update_pause(const DecisionInput& in) {
  Verdict v;
  auto& m = v.messages;
  m.push_back("--- [DECISION ENGINE] SMART WINDOWS UPDATE QUOTA AUDIT ---");
  m.push_back(fmt::format("Billing Cycle: {} to {} ({:.1f} days elapsed, {:.1f} days remaining)",
                          local_date(in.cycle_start, in.zone), local_date(in.next_reset, in.zone), in.elapsed_days,
                          in.remaining_days));
  if (!in.delay_enabled) {
    m.push_back("Decision: Windows Update Delayer disabled by user config -> Clearing pause.");
    return v;
  }
  if (in.unlimited || in.quota_bytes == 0) {
    m.push_back("Decision: Connection is unlimited or has no monthly quota -> Clearing pause.");
    return v;
  }
  const uint64_t left = quota_left(in.quota_bytes, in.used_bytes);
  const double left_gb = in_gib(left);
  m.push_back(fmt::format("Quota Telemetry: used={} / quota={} | remaining={:.2f} GB ({:.1f} days left)",
                          format_bytes(in.used_bytes), format_bytes(in.quota_bytes), left_gb, in.remaining_days));

  std::optional<WallTime> eol_ceiling;
  if (in.eol) eol_ceiling = WallTime(*in.eol) - kEolMargin;
  // The boundary itself counts as too late. Past this check the ceiling lies after `now`, so
  // capping the mid-cycle pause with it below cannot produce an end in the past.
  if (in.eol && in.now >= WallTime(*in.eol) - kEolMargin) {
    m.push_back(
        fmt::format("EOL Safety Ceiling: OS is within 60 days of EOL ({}) -> Clearing pause.", utc_date(*in.eol)));
    return v;
  }
  const CycleStage stage = cycle_stage(left, in.remaining_days);
  if (stage != CycleStage::MidCycle) {
    if (stage == CycleStage::EndLowQuota) {
      m.push_back(
          fmt::format("End-of-Cycle Verdict: ✗ LOW QUOTA AT END OF CYCLE ({:.2f} GB left with {:.1f} days to reset).",
                      left_gb, in.remaining_days));
      m.push_back("Decision: Keeping Windows updates paused to prevent throttling before reset.");
      v.action = PauseAction::Write;
      v.pause_end = in.next_reset;
    } else {
      // The surplus case sets no action: the default Clear is what lets the updates through.
      m.push_back(
          fmt::format("End-of-Cycle Verdict: ✓ LEFTOVER SURPLUS DETECTED ({:.2f} GB left with {:.1f} days to reset).",
                      left_gb, in.remaining_days));
      m.push_back("Decision: Unpausing Windows updates to utilize expiring quota before month resets!");
    }
    return v;
  }
  m.push_back(fmt::format(
      "Mid-Cycle Verdict: 🛡️ MID-CYCLE QUOTA PROTECTION (Day {:.1f} of {:.1f}, {:.1f} days remaining).",
      in.elapsed_days, in.cycle_days, in.remaining_days));
  m.push_back("Decision: Holding Windows updates until 3-day renewal window.");
  // The earliest of three moments wins. With now at 1 June, the reset on 20 June and the ceiling
  // on 10 June, `end` starts at 1 July, drops to 20 June and ends at 10 June.
  WallTime end = in.now + kMaxPause;
  if (in.next_reset < end) end = in.next_reset;
  if (eol_ceiling && *eol_ceiling < end) end = *eol_ceiling;
  v.action = PauseAction::Write;
  v.pause_end = end;
  return v;
}

// Needs a quota above zero, because pct_used divides by it; run_decision_engine returns before
// this call for a plan without one.
std::string build_quota_telemetry_body(const QuotaTelemetryInput& in) {
  // Completed days, held within 1 to 31: 0.4 elapsed days give 1, 12.9 give 12 and 33.0 give 31.
  double day = std::floor(in.elapsed_days);
  uint64_t cycle_day = day < 1 ? 1 : day > 31 ? 31 : static_cast<uint64_t>(day);
  // The floor of 0.1 day avoids a division by zero right after a reset: 0.5 GiB used at 0 elapsed
  // days reports 5 a day.
  double avg = in_gib(in.used_bytes) / std::max(in.elapsed_days, 0.1);
  JsonWriter w;
  w.begin_object()
      .key("p_telemetry")
      .begin_object()
      .field("connection_medium", in.medium)
      .field("country", "EG")
      .field("cycle_day", cycle_day)
      .field("cycle_length_days", std::uint64_t{30})
      .field("daily_avg_gb", avg)
      .field("days_remaining", static_cast<int64_t>(std::round(in.remaining_days)))
      .field("district", in.district)
      .field("is_on_track_to_exhaust", !in.within_headroom)
      .field("isp", in.isp)
      .field("pct_used", static_cast<double>(in.used_bytes) / static_cast<double>(in.quota_bytes) * 100.0)
      .field("quota_cap_gb", in.quota_bytes / kGiB)
      .field("source", "brolt_service")
      .end_object()
      .end_object();
  return w.text();
}

bool TelemetryThrottle::try_take(MonoTime now) {
  // The lock makes the check and the update of `last_` one step, so two threads cannot both get
  // the same slot. A refused call leaves `last_` alone and does not prolong the wait. With a
  // period of 21600, a gap of 21599 seconds is refused and 21600 passes.
  std::lock_guard lock(mu_);
  if (last_ && whole_seconds_between(*last_, now) < period_) return false;
  last_ = now;
  return true;
}

TelemetryThrottle& process_quota_telemetry_throttle() {
  // Lives as long as the process and is not stored, so the first attempt after a restart passes at
  // once.
  static TelemetryThrottle throttle(21600);
  return throttle;
}

DecisionEnv system_decision_env(Clock& clock, Registry& registry, Db& db, NetInfo& net) {
  // The functions hold references, so the clock, registry, database and net objects must outlive
  // the returned environment. Both lookups are deferred until the run calls them.
  return DecisionEnv{clock, registry,
                     [&clock, &registry, &db] {
                       return check_windows_eol(db, EolCheckEnv{registry, system_process_runner(), clock});
                     },
                     [&net] { return read_connection_medium(net); }};
}

// Returns an error for an unusable clock, a failed usage query or a failed pause write. The result
// of the telemetry send is dropped, so a failed send still counts as a successful audit.
Status run_decision_engine(Db& db, const DecisionEnv& env) {
  // A pause computed from a clock the date types cannot hold would be wrong.
  if (auto now = env.clock.calendar_unix_secs(); !now) return fail(now.error());
  const BroltConfig cfg = load_service_config(ConfigLoadEnv{env.clock, [] { grant_data_dir_users_modify(); }});
  const date::time_zone* zone = local_zone();
  auto usage = plan_cycle_usage(db, cfg, env.clock, env.usage_sums, zone);
  if (!usage) return fail("Quota evaluation query failed: " + usage.error());
  const std::optional<sys_days> eol = env.eol_date ? env.eol_date() : std::nullopt;
  const bool unlimited = cfg.broadband_mode && *cfg.broadband_mode == "unlimited";

  DecisionInput in;
  // A setting that is absent counts as switched on.
  in.delay_enabled = cfg.windows_update_delay_enabled.value_or(true);
  in.unlimited = unlimited;
  in.quota_bytes = cfg.quota_bytes;
  in.used_bytes = usage->used_bytes;
  in.elapsed_days = usage->elapsed_days;
  in.remaining_days = usage->remaining_days;
  in.cycle_days = usage->cycle_days;
  in.cycle_start = WallTime(seconds(usage->cycle_start.unix));
  in.next_reset = WallTime(seconds(usage->next_reset.unix));
  in.zone = zone;
  in.eol = eol;
  in.now = env.clock.wall();

  Verdict v = decide_update_pause(in);
  // Logged before the registry is touched, so the reasoning is on record even when the write below
  // fails.
  for (const auto& line : v.messages) append_service_log(line);
  // The start of the pause is the same `in.now` the verdict was computed from, not a second clock
  // reading, so start and end belong together.
  if (v.action == PauseAction::Write) {
    if (auto st = write_update_pause(env.registry, format_pause_time(in.now), format_pause_time(v.pause_end)); !st)
      return st;
  } else {
    clear_update_pause(env.registry);
  }

  // Quota telemetry: with consent, for a capped plan, at most every six hours.
  if (!cfg.telemetry_opt_in || unlimited || cfg.quota_bytes == 0) return {};
  // Asked after the consent and plan checks, so a run that may not send does not use up the slot.
  if (!env.throttle->try_take(env.clock.mono())) return {};
  SubmissionContext ctx = read_submission_context();
  if (!ctx.isp) return {};
  // Filled by position: the order must match the struct's fields. Swapping neighbours of one type,
  // such as the elapsed and remaining days, would still compile.
  QuotaTelemetryInput t{cfg.quota_bytes,
                        usage->used_bytes,
                        usage->elapsed_days,
                        usage->remaining_days,
                        usage->within_headroom,
                        env.connection_medium ? env.connection_medium() : "ethernet",
                        *ctx.isp,
                        ctx.district};
  (void)backend_send(BackendCall::QuotaTelemetry, build_quota_telemetry_body(t));
  return {};
}

}  // namespace brolt
