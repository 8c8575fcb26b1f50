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
#include "common/retention_clock.h"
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

// What temp.retention_chunk holds (kRetentionChunkSql), added to
// pruned_usage, pruned_usage_days and pruned_usage_hours as a deleted
// chunk's rows are: capped sums, days and hours from the chunk's hour, the
// latest last_at; a name that is no text in all time only. The tables are
// made when missing. Inside the caller's transaction.
Status add_chunk_to_pruned(Db& db);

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
// pruned_usage, pruned_usage_days and pruned_usage_hours, and retention's
// mark moves (note_usage_rows_pruned), in the same transaction; a failure
// undoes the whole step. While a carrying is under way (carried_below set)
// no usage row goes: every figure counts the carried ones through the sums.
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
