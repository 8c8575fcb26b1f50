// Where both programs cut old usage, latency and throughput rows: one rule,
// so the service's hourly retention and the desktop's start-up trim never
// disagree on what a billing cycle still counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace date {
class time_zone;
}

namespace brolt {

inline constexpr int64_t kRetentionSeconds = 1'209'600;  // 14 days

// Rows recorded before the cut-off go. 14 days back, but never past the
// start of the billing cycle before the current one (renewing on
// `cycle_day`): a reader whose clock is behind the pruner's (a clock put
// right after running ahead over a renewal) or whose zone has not reached
// the renewal yet still counts that cycle whole. Now before 1970 counts as 0.
int64_t retention_cutoff(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone);

// A date far ahead of the last pass is not believed at once: a clock set a
// month ahead by mistake would otherwise delete the live cycle for good.
// Both programs keep the passes' dates here, one row.
inline constexpr const char* kRetentionClockSql =
    "CREATE TABLE IF NOT EXISTS retention_clock ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "trusted_at INTEGER NOT NULL, "
    "jump_seen_at INTEGER, "
    "jump_last_at INTEGER);";

// How far past the last trusted pass the clock may read and still be
// believed (a machine off over a long weekend); further is a jump.
inline constexpr int64_t kRetentionTrustedStepSeconds = 3 * 86400;
// How long a jump must hold, not put back, before it is believed.
inline constexpr int64_t kRetentionJumpConfirmSeconds = 86400;

// What a pass made of the clock, for the service's log.
enum class RetentionClockEvent {
  None,
  JumpDeferred,           // a jump seen: pruning stays at the last trusted date
  ConfirmedSynchronized,  // the kernel reports the clock synchronized
  ConfirmedHeld,          // the new date held for a day
  JumpCancelled,          // the clock was put back before it was believed
};

struct RetentionPass {
  int64_t cutoff = 0;
  RetentionClockEvent event = RetentionClockEvent::None;
  int64_t now = 0;
  int64_t trusted_before = 0;  // the last trusted date this pass compared with
};

// One retention pass at the clock's now: compares it with the last trusted
// pass kept in `db` and records this one. Within
// kRetentionTrustedStepSeconds ahead of it, behind it (a clock put back,
// which cancels a jump), or with the clock synchronized, now is trusted and
// the cut-off is retention_cutoff at now in the machine's zone. Further
// ahead the cut-off stays that of the last trusted date until the jump is
// confirmed: the clock synchronized, or a pass kRetentionJumpConfirmSeconds
// after it was first seen, the clock neither put back before that sighting
// nor jumped again since. Without a kept date (a new or an older file) the
// newest row of the pruned tables stands for it; without rows now is
// trusted. Creates retention_clock when missing. Must run inside the
// caller's write transaction, so the service and the desktop never
// interleave their passes. An error (a clock outside the dates kept, a
// database error) records nothing and must prune nothing.
Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day);

// The service's log line for what the pass made of the clock, if anything.
std::optional<std::string> retention_clock_log_line(const RetentionPass& pass);

}  // namespace brolt
