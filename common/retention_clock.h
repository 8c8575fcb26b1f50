// How far the clock's date is believed before retention deletes by it: a
// date set a month ahead by mistake would otherwise delete the live cycle
// for good. Both programs take their passes through this one rule and share
// its state, one row of usage.db.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace brolt {

// The jump_* columns are what older versions read and write: one jump,
// which this version writes as a conservative summary of its doubts. The
// time that really ran is the kernel's boot clock, which setting the wall
// clock does not move.
inline constexpr const char* kRetentionClockSql =
    "CREATE TABLE IF NOT EXISTS retention_clock ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "trusted_at INTEGER NOT NULL, "
    "jump_seen_at INTEGER, "
    "jump_last_at INTEGER, "
    "jump_held INTEGER, "
    "boot_id TEXT, "
    "boot_at INTEGER, "
    "jump_stepped INTEGER, "
    "ceiling_at INTEGER, "
    "ran_total INTEGER, "
    "doubts TEXT, "
    "ceiling_since INTEGER);";

// Creates retention_clock, or adds the columns an older version's lacks.
Status ensure_retention_clock_table(Db& db);

// How far the wall clock may drift from the boot clock between two passes
// (a slewing time service, a crystal's error) and still count as running
// with it.
inline constexpr int64_t kRetentionClockSlackSeconds = 60;
// How long an advance met at a boot's timely first pass (a power-off's,
// most likely) must have run before it is believed without the kernel's
// word.
inline constexpr int64_t kRetentionJumpConfirmSeconds = 86400;
// The same for an advance set while the machine ran, or met by a first pass
// too late to tell it from a setting: a mistake typed into the clock
// outlives any number of boots, so only a week of running under it counts.
// Until then old rows only cost disk.
inline constexpr int64_t kRetentionStepConfirmSeconds = 7 * 86400;
// Advances of one kind first seen within one such span of running share one
// count, taken from the latest of them: each waits at most this much longer,
// and the kept list stays short.
inline constexpr int64_t kRetentionStepSlotSeconds = kRetentionStepConfirmSeconds / 28;
inline constexpr int64_t kRetentionBootSlotSeconds = kRetentionJumpConfirmSeconds / 24;
// A boot's first pass later than this (the service not running at boot)
// cannot tell a power-off from a date set meanwhile.
inline constexpr int64_t kRetentionBootPassSeconds = 600;
// What a clock put back took back stays this long of running with the count
// it had: a clock that reads a wrong date for a while (a dead clock battery
// read at boot) and is set right again keeps every count. Past it the
// put-back is believed and what it took back is forgotten.
inline constexpr int64_t kRetentionPutBackKeepSeconds = kRetentionStepSlotSeconds;
// A setting put back by more than this share of itself is a new setting:
// what stays of it starts its count over. A smaller one (minutes against
// days) keeps the time already counted.
inline constexpr int64_t kRetentionSmallSettingShare = 8;
// Items kept at most; a stored list longer than this is nonsense.
inline constexpr size_t kRetentionMaxDoubts = 256;

// What a pass made of the clock, for the service's log.
enum class RetentionClockEvent {
  JumpDeferred,           // the clock reads ahead of what is believed: pruning stays by the trusted date
  ConfirmedSynchronized,  // the kernel reports the clock synchronized
  ConfirmedHeld,          // an advance met at a boot ran a day
  ConfirmedStepHeld,      // an advance set while running ran a week
  JumpCancelled,          // the clock was put back before it was believed
};

struct RetentionClockNote {
  RetentionClockEvent event;
  int64_t seconds = 0;  // how far the clock reads past the trusted date, or what was confirmed
  bool operator==(const RetentionClockNote&) const = default;
};

struct RetentionPass {
  int64_t cutoff = 0;
  std::vector<RetentionClockNote> notes;  // in the order they happened
  int64_t now = 0;
  int64_t trusted_before = 0;  // the trusted date of the last pass
  int64_t trusted_at = 0;      // the date the cut-off is taken from
  bool deferred() const { return trusted_at < now; }
  std::vector<RetentionClockEvent> events() const;
};

// One retention pass at the clock's now: compares it with what is kept in
// `db` and records this pass.
// - What surely ran since the last pass moves every date on: within one
//   boot the boot clock's advance, after an earlier boot (a power-off of
//   unknown length) this boot's own time.
// - Every advance of the clock beyond that is a doubt of its own, counted
//   in running time summed over boots: one met at a boot's timely first pass
//   is believed after kRetentionJumpConfirmSeconds of its own, one set while
//   the machine ran or met too late into a boot after
//   kRetentionStepConfirmSeconds.
// - A clock put back takes back settings first (the newest first), then
//   advances met late into a boot, then those met at a boot: what it takes
//   back keeps its count for kRetentionPutBackKeepSeconds, so a return
//   within that takes it up again; what stays keeps its count, but for a
//   setting put back by much, which starts over.
// - A date behind the trusted one is believed at once. The date proven by
//   counts stays while the clock has stood behind it less than
//   kRetentionPutBackKeepSeconds of running, over boots: the clock's return
//   up to it is believed at once. Past them the put-back is believed: a
//   later date up to it is doubted like any advance, as a wrong date once
//   believed must not let a later one through. A date believed without that
//   proof (the first ever seen, or one the kernel reported synchronized,
//   until it has run its count) is taken back like a doubt, so a later date
//   up to it is doubted with the count it had.
// - The kernel reporting the clock synchronized believes it at once.
// So, the clock set right within kRetentionPutBackKeepSeconds of running
// after any wrong reading, an advance is believed at most
// kRetentionStepConfirmSeconds plus kRetentionStepSlotSeconds of running
// after it is first seen, not counting the running while the clock read
// behind it (a count stands still then). A kept value that is no integer, or
// a list that cannot be read, counts as none: what is believed is doubted
// anew.
// Without a kept date (a new or an older file) the newest row of the pruned
// tables stands for it, and without rows now is believed (not proven).
// Creates retention_clock when missing. Must run inside the caller's write
// transaction, so the service and the desktop never interleave their
// passes. An error (a clock outside the dates kept, a database error)
// records nothing and must prune nothing.
Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day);

// The service's log lines for what the pass made of the clock, if anything.
std::vector<std::string> retention_clock_log_lines(const RetentionPass& pass);

// What a pass did once its rows are deleted: the service's log lines, or
// the prune-retention verb's output.
enum class RetentionReporter { Loop, Verb };
std::vector<std::string> retention_done_lines(const RetentionPass& pass, int64_t deleted, RetentionReporter who);

}  // namespace brolt
