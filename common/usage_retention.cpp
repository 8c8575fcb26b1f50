#include "common/usage_retention.h"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>

#include "common/billing_cycle.h"

namespace brolt {
namespace {

// A date far ahead of the trusted one, not believed yet: when it was first
// seen and the latest reading since.
struct Jump {
  int64_t seen_at = 0;
  int64_t last_at = 0;
};

struct ClockState {
  int64_t trusted_at = 0;
  std::optional<Jump> jump;
};

// Anyone in the users' group can write usage.db: a kept date outside the
// dates the clock can read is no date at all.
std::optional<int64_t> plausible(std::optional<int64_t> unix) {
  if (unix && (*unix < 0 || *unix > kLatestCalendarUnixSecs)) return std::nullopt;
  return unix;
}

Result<std::optional<ClockState>> read_state(Db& db) {
  auto st = db.prepare("SELECT trusted_at, jump_seen_at, jump_last_at FROM retention_clock WHERE id = 1;");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ClockState>();
  auto trusted = plausible(st->col_opt_int64(0));
  if (!trusted) return std::optional<ClockState>();
  ClockState state{*trusted};
  auto seen = plausible(st->col_opt_int64(1));
  auto last = plausible(st->col_opt_int64(2));
  if (seen && last) state.jump = Jump{*seen, *last};
  return std::optional(state);
}

// The newest row of what retention prunes: where a file without a kept date
// (one an older version wrote) last saw the clock. Nothing for no rows.
Result<std::optional<int64_t>> newest_row(Db& db) {
  auto st = db.prepare(
      "SELECT MAX(t) FROM (SELECT MAX(recorded_at) AS t FROM usage_events "
      "UNION ALL SELECT MAX(recorded_at) FROM ping_samples "
      "UNION ALL SELECT MAX(recorded_at) FROM throughput_samples);");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  auto t = st->col_opt_int64(0);
  if (t) t = std::clamp<int64_t>(*t, 0, kLatestCalendarUnixSecs);
  return t;
}

Status write_state(Db& db, const ClockState& s) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO retention_clock (id, trusted_at, jump_seen_at, jump_last_at) VALUES (1, ?1, ?2, ?3);");
  if (!st) return fail(st.error());
  std::optional<int64_t> seen, last;
  if (s.jump) {
    seen = s.jump->seen_at;
    last = s.jump->last_at;
  }
  st->bind_all(s.trusted_at, seen, last);
  return st->run();
}

std::string utc_minute(int64_t unix) {
  return date::format("%Y-%m-%d %H:%M UTC", date::sys_seconds{std::chrono::seconds(unix)});
}

}  // namespace

int64_t retention_cutoff(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone) {
  now_unix = std::max<int64_t>(now_unix, 0);
  const int64_t current_start = billing_cycle_bounds(now_unix, cycle_day, zone).start.unix;
  const int64_t previous_start = billing_cycle_bounds(current_start - 1, cycle_day, zone).start.unix;
  return std::min(now_unix - kRetentionSeconds, previous_start);
}

Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day) {
  auto read_now = clock.calendar_unix_secs();
  if (!read_now) return fail(read_now.error());
  const int64_t now = *read_now;
  if (auto st = db.exec(kRetentionClockSql); !st) return fail(st.error());
  auto kept = read_state(db);
  if (!kept) return fail(kept.error());
  ClockState state;
  if (*kept) {
    state = **kept;
  } else {
    auto newest = newest_row(db);
    if (!newest) return fail(newest.error());
    state.trusted_at = newest->value_or(now);
  }

  RetentionPass pass{.now = now, .trusted_before = state.trusted_at};
  const bool within_step = now - state.trusted_at <= kRetentionTrustedStepSeconds;
  ClockState next = state;
  if (within_step || clock.synchronized()) {
    if (within_step)
      pass.event = state.jump ? RetentionClockEvent::JumpCancelled : RetentionClockEvent::None;
    else
      pass.event = RetentionClockEvent::ConfirmedSynchronized;
    next = ClockState{now};
  } else if (const auto& jump = state.jump;
             !jump || now < jump->seen_at || now - jump->last_at > kRetentionTrustedStepSeconds) {
    // A new jump, or one put back before its first sighting, or one that
    // jumped again: the day it must hold starts now.
    pass.event = RetentionClockEvent::JumpDeferred;
    next.jump = Jump{now, now};
  } else if (now - jump->seen_at >= kRetentionJumpConfirmSeconds) {
    pass.event = RetentionClockEvent::ConfirmedHeld;
    next = ClockState{now};
  } else {
    next.jump = Jump{jump->seen_at, std::max(jump->last_at, now)};
  }
  if (auto st = write_state(db, next); !st) return fail(st.error());
  pass.cutoff = retention_cutoff(next.trusted_at, cycle_day, local_zone());
  return pass;
}

std::optional<std::string> retention_clock_log_line(const RetentionPass& pass) {
  switch (pass.event) {
    case RetentionClockEvent::None: return std::nullopt;
    case RetentionClockEvent::JumpDeferred:
      return fmt::format(
          "[RETENTION] The clock reads {} days past the last trusted pass ({}); rows are kept by that date until "
          "the new one is confirmed.",
          (pass.now - pass.trusted_before) / 86400, utc_minute(pass.trusted_before));
    case RetentionClockEvent::ConfirmedSynchronized:
      return fmt::format(
          "[RETENTION] The clock's date, {} days past the last trusted pass, is confirmed: the kernel reports "
          "it synchronized.",
          (pass.now - pass.trusted_before) / 86400);
    case RetentionClockEvent::ConfirmedHeld:
      return fmt::format(
          "[RETENTION] The clock's date, {} days past the last trusted pass, is confirmed: it held for a day.",
          (pass.now - pass.trusted_before) / 86400);
    case RetentionClockEvent::JumpCancelled:
      return "[RETENTION] The clock was put back; the deferred pruning is cancelled.";
  }
  return std::nullopt;
}

}  // namespace brolt
