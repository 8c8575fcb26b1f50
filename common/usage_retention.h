// Where both programs cut old usage, latency and throughput rows: one rule,
// so the service's hourly retention and the desktop's start-up trim never
// disagree on what a billing cycle still counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// How far the clock's date is believed, kept in one row both programs
// share. A date the time that really ran does not reach is not believed at
// once: a clock set a month ahead by mistake would otherwise delete the live
// cycle for good. That time is the kernel's boot clock, which setting the
// wall clock does not move. The jump_* columns are what older versions read
// and write: one jump, which this version writes as a conservative summary of
// its doubts and reads when an older version wrote last (doubts NULL).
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
    "doubts TEXT);";

// Creates retention_clock, or adds the columns an older version's lacks.
Status ensure_retention_clock_table(Db& db);

// How far the wall clock may drift from the boot clock between two passes
// (a slewing time service, a crystal's error) and still count as running
// with it.
inline constexpr int64_t kRetentionClockSlackSeconds = 60;
// How long an advance met at a boot's timely first pass (a power-off's,
// most likely) must have run, summed over boots, before it is believed
// without the kernel's word.
inline constexpr int64_t kRetentionJumpConfirmSeconds = 86400;
// The same for an advance set while the machine ran: a mistake typed into
// the clock outlives any number of boots, so only a week of running under it
// counts. Until then old rows only cost disk.
inline constexpr int64_t kRetentionStepConfirmSeconds = 7 * 86400;
// Advances set while running that are first seen within one such span of
// running share one count, taken from the latest of them: each waits its
// whole week, at most this much longer, and the kept list stays short.
inline constexpr int64_t kRetentionStepSlotSeconds = kRetentionStepConfirmSeconds / 28;
// A boot's first pass later than this (the service not running at boot)
// cannot tell a power-off from a date set meanwhile.
inline constexpr int64_t kRetentionBootPassSeconds = 600;
// A clock put back by more than this share of what is in doubt is a new
// setting: what stays ahead starts its count over. A smaller one (minutes
// against days) keeps the time already counted.
inline constexpr int64_t kRetentionSmallSettingShare = 8;
// Doubts kept at most; a stored list longer than this is nonsense.
inline constexpr size_t kRetentionMaxDoubts = 64;

// What a pass made of the clock, for the service's log.
enum class RetentionClockEvent {
  JumpDeferred,           // the clock moved ahead of the time that ran: pruning stays by the trusted date
  ConfirmedSynchronized,  // the kernel reports the clock synchronized
  ConfirmedHeld,          // an advance met at a boot ran a day
  ConfirmedStepHeld,      // an advance set while running ran a week
  JumpCancelled,          // the clock was put back before it was believed
};

struct RetentionClockNote {
  RetentionClockEvent event;
  int64_t seconds = 0;  // how far the clock reads past the last trusted date, or what was confirmed
  bool operator==(const RetentionClockNote&) const = default;
};

struct RetentionPass {
  int64_t cutoff = 0;
  std::vector<RetentionClockNote> notes;  // in the order they happened
  int64_t now = 0;
  int64_t trusted_before = 0;  // the trusted date this pass compared with
  int64_t trusted_at = 0;      // the date the cut-off is taken from
  bool deferred() const { return trusted_at < now; }
  std::vector<RetentionClockEvent> events() const;
};

// One retention pass at the clock's now: compares it with the trusted date
// kept in `db` and records this pass.
// - The trusted date moves on by the boot time that ran since the last pass:
//   within one boot its advance, after an earlier boot (a power-off of
//   unknown length) this boot's own time. A clock stepped ahead while
//   running never makes rows look older than the time that really ran.
// - Every advance of the clock beyond that is a doubt of its own, counted
//   in running time summed over boots from when it was seen: one met at a
//   boot's timely first pass is believed after kRetentionJumpConfirmSeconds
//   (later power-offs join its count), one set while the machine ran (a step
//   within a boot, or seen first after the boot ran kRetentionBootPassSeconds
//   without a pass, or without a known boot) after
//   kRetentionStepConfirmSeconds. No later boot or setting throws away a
//   count; a clock put back takes back the newest doubts first, and one put
//   back by more than a kRetentionSmallSettingShare-th of the doubt is a
//   new setting of what stays ahead.
// - A date behind the trusted one, or the clock reported synchronized, is
//   believed at once; so is a return to a date already believed (the clock
//   put back by mistake, then put right), up to the latest date believed
//   moved on by the time that ran.
// So an advance is believed at most kRetentionStepConfirmSeconds plus
// kRetentionStepSlotSeconds of running after it is first seen.
// A kept value that is no integer, or out of order, counts as none (a list
// of doubts that cannot be read: the whole advance is doubted anew); without
// a kept date (a new or an older file) the newest row of the pruned tables
// stands for it, and without rows now is believed. Creates retention_clock
// when missing. Must run inside the caller's write transaction, so the
// service and the desktop never interleave their passes. An error (a clock
// outside the dates kept, a database error) records nothing and must prune
// nothing.
Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day);

// The service's log lines for what the pass made of the clock, if anything.
std::vector<std::string> retention_clock_log_lines(const RetentionPass& pass);

// What a pass did once its rows are deleted: the service's log lines, or
// the prune-retention verb's output.
enum class RetentionReporter { Loop, Verb };
std::vector<std::string> retention_done_lines(const RetentionPass& pass, int64_t deleted, RetentionReporter who);

// Rows one retention batch deletes at most.
inline constexpr int64_t kRetentionBatchRows = 5000;
// How long a batch holds the write lock, whatever its rows: far under the
// 5 s both programs wait on a lock, also on a loaded machine. A batch
// deletes in chunks and starts none that would end past kRetentionBatchTime.
// A chunk starts at kRetentionChunkRows and is doubled or halved (not below
// kRetentionMinChunkRows) to take about kRetentionChunkTime on the CPU and
// the disk; waiting for a CPU other programs hold does not count.
inline constexpr std::chrono::milliseconds kRetentionBatchTime{100};
inline constexpr std::chrono::milliseconds kRetentionChunkTime{10};
inline constexpr int64_t kRetentionChunkRows = 250;
inline constexpr int64_t kRetentionMinChunkRows = 10;

// What a connection that deletes in bulk cuts usage.db-wal back to when the
// log starts over; without it the file keeps the size of the biggest log it
// ever held.
inline constexpr int64_t kUsageWalLimitBytes = 16 << 20;
// SQLite's default page size, which usage.db keeps.
inline constexpr int64_t kUsagePageBytes = 4096;

// After a checkpoint that took the whole log, the next commit starts the log
// over (cut back to the limit) and syncs its new header: a commit of one
// page that changes nothing (the user version set to itself) does it now,
// unless a reader is still in the log. It waits for no lock: when another
// program holds the write lock, that program's commit does the same. The
// connection's busy timeout is `busy_ms` after it.
void start_usage_log_over(Db& db, int busy_ms);

// What retention deleted of usage_events, summed per program, so that all
// time still counts it. Older versions read and write this table alone.
inline constexpr const char* kPrunedUsageSql =
    "CREATE TABLE IF NOT EXISTS pruned_usage ("
    "process_name TEXT PRIMARY KEY, "
    "bytes_sent INTEGER NOT NULL, "
    "bytes_received INTEGER NOT NULL);";

// The same bytes per program and UTC day (the day number, Unix seconds /
// 86400 rounded down), so that a period counts the deleted rows of the days
// wholly inside it; last_at is the latest recorded_at of the day's rows.
// What the oldest versions deleted is in pruned_usage only: all time counts
// it, no period does.
inline constexpr const char* kPrunedUsageDaysSql =
    "CREATE TABLE IF NOT EXISTS pruned_usage_days ("
    "day INTEGER NOT NULL, "
    "process_name TEXT NOT NULL, "
    "bytes_sent INTEGER NOT NULL, "
    "bytes_received INTEGER NOT NULL, "
    "last_at INTEGER NOT NULL, "
    "PRIMARY KEY (day, process_name)) WITHOUT ROWID;";

// The same per program and UTC hour (Unix seconds / 3600 rounded down), for
// the day a period's start cuts: counted by the hour there, a period reads
// at most an hour's use more than was measured inside it. Versions that kept
// days only left their deletions in pruned_usage_days alone.
inline constexpr const char* kPrunedUsageHoursSql =
    "CREATE TABLE IF NOT EXISTS pruned_usage_hours ("
    "hour INTEGER NOT NULL, "
    "process_name TEXT NOT NULL, "
    "bytes_sent INTEGER NOT NULL, "
    "bytes_received INTEGER NOT NULL, "
    "last_at INTEGER NOT NULL, "
    "PRIMARY KEY (hour, process_name)) WITHOUT ROWID;";

// A chunk's deleted bytes per hour and program on their way into the three
// tables above: the connection's own, never another program's to see.
inline constexpr const char* kRetentionChunkSql =
    "CREATE TEMP TABLE IF NOT EXISTS retention_chunk ("
    "hour INTEGER, process_name, bytes_sent REAL, bytes_received REAL, last_at INTEGER);";

// Hours this far before a run's cut-off go at its start: past a year back no
// period starts (the yearly one is 365 days), and the days keep their bytes.
inline constexpr int64_t kPrunedHoursKeptSeconds = 400 * 86400;

// A retention in bounded batches: each step deletes the oldest rows before
// the cut-off from one table, in usage_events, ping_samples,
// throughput_samples order, at most `max_rows` and for about
// kRetentionBatchTime from when the write lock was taken. A step on a
// connection outside a transaction takes the lock (BEGIN IMMEDIATE, within
// the busy timeout) and commits; inside the caller's transaction, begun at
// `began`, it leaves the commit to the caller. The usage rows' bytes go into
// pruned_usage, pruned_usage_days and pruned_usage_hours in the same
// transaction; a failure undoes the whole step.
class RetentionRun {
 public:
  explicit RetentionRun(int64_t cutoff) : cutoff_(cutoff) {}
  // True while rows before the cut-off remain.
  Result<bool> step(Db& db, int64_t max_rows, std::optional<MonoTime> began = std::nullopt);
  int64_t cutoff() const { return cutoff_; }
  int64_t deleted() const { return deleted_; }

 private:
  int64_t cutoff_;
  size_t table_ = 0;
  int64_t deleted_ = 0;
  int64_t chunk_rows_ = kRetentionChunkRows;
  bool hours_trimmed_ = false;
};

// Deletes usage_events, ping_samples and throughput_samples rows recorded
// strictly before `cutoff` in RetentionRun's batches; the first failure
// stops it. The rows deleted, or the error.
Result<int64_t> prune_before(Db& db, int64_t cutoff);

}  // namespace brolt
