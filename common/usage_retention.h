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
// wall clock does not move.
inline constexpr const char* kRetentionClockSql =
    "CREATE TABLE IF NOT EXISTS retention_clock ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "trusted_at INTEGER NOT NULL, "
    "jump_seen_at INTEGER, "
    "jump_last_at INTEGER, "
    "jump_held INTEGER, "
    "boot_id TEXT, "
    "boot_at INTEGER, "
    "jump_stepped INTEGER);";

// Creates retention_clock, or adds the columns an older version's lacks.
Status ensure_retention_clock_table(Db& db);

// How far the wall clock may drift from the boot clock between two passes
// (a slewing time service, a crystal's error) and still count as running
// with it.
inline constexpr int64_t kRetentionClockSlackSeconds = 60;
// How long a date met at a boot's first pass (a power-off's, perhaps) must
// have run, summed over the boots it ran in, before it is believed without
// the kernel's word.
inline constexpr int64_t kRetentionJumpConfirmSeconds = 86400;
// The same for a date set while the machine ran: a mistake typed into the
// clock outlives any number of boots, so only a week of running under it
// counts. Until then old rows only cost disk.
inline constexpr int64_t kRetentionStepConfirmSeconds = 7 * 86400;
// A boot's first pass later than this (the service not running at boot)
// cannot tell a power-off from a date set meanwhile.
inline constexpr int64_t kRetentionBootPassSeconds = 600;

// What a pass made of the clock, for the service's log.
enum class RetentionClockEvent {
  None,
  JumpDeferred,           // a date ahead of the time that ran: pruning stays by the trusted date
  ConfirmedSynchronized,  // the kernel reports the clock synchronized
  ConfirmedHeld,          // a date met at a boot ran a day
  ConfirmedStepHeld,      // a date set while running ran a week
  JumpCancelled,          // the clock was put back before it was believed
};

struct RetentionPass {
  int64_t cutoff = 0;
  RetentionClockEvent event = RetentionClockEvent::None;
  int64_t now = 0;
  int64_t trusted_before = 0;  // the trusted date this pass compared with
  int64_t trusted_at = 0;      // the date the cut-off is taken from
  bool deferred() const { return trusted_at < now; }
};

// One retention pass at the clock's now: compares it with the trusted date
// kept in `db` and records this pass.
// - Within one boot the trusted date moves on by the boot time that passed
//   since the last pass, and no further: a clock stepped ahead while running
//   never makes rows look older than the time that really ran.
// - After a boot (a power-off of unknown length) it moves on by the time
//   this boot has run. A date further ahead met at the boot's first pass is
//   believed once the machine has run kRetentionJumpConfirmSeconds under it
//   since that pass, summed over its boots (a further gap ahead between
//   them keeps the count).
// - A date set while the machine ran (a step within a boot, one first seen
//   after a boot ran kRetentionBootPassSeconds without a pass, one met
//   without a known boot) needs kRetentionStepConfirmSeconds. Setting the
//   clock again starts the count over.
// - A date behind the trusted one, or the clock reported synchronized, is
//   believed at once.
// A kept value that is no integer, or out of order, counts as none; without
// a kept date (a new or an older file) the newest row of the pruned tables
// stands for it, and without rows now is believed. Creates retention_clock
// when missing. Must run inside the caller's write transaction, so the
// service and the desktop never interleave their passes. An error (a clock
// outside the dates kept, a database error) records nothing and must prune
// nothing.
Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day);

// The service's log line for what the pass made of the clock, if anything.
std::optional<std::string> retention_clock_log_line(const RetentionPass& pass);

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
