// usage.db as the service opens it: WAL, a 5 s busy timeout, the base schema;
// and the hourly retention.
#pragma once

#include "common/clock.h"
#include "common/sqlite.h"

namespace brolt {

// How long a statement waits for a lock another connection holds.
inline constexpr int kUsageDbBusyMs = 5000;

// Refuses a database or companion file (-wal, -shm, -journal) that is not a
// plain file; creates a missing database group-writable.
Result<Db> open_usage_db(const fs::path& path);

// The loop's open: when the file cannot serve as a database (not a plain
// file, not SQLite), it is moved aside as usage.db.corrupt-<UTC time> with
// its companions, with log lines, and a new one is created. An error means
// the loop cannot start (a lock held elsewhere is not corruption).
Result<Db> open_loop_usage_db(const fs::path& path, Clock& clock);

// Deletes usage_events, ping_samples and throughput_samples rows recorded
// strictly before `cutoff`.
Status prune_before(Db& db, int64_t cutoff);

// The retention cut-off at `now`: 14 days back, but never inside the current
// billing cycle when its start is given.
int64_t retention_cutoff(int64_t now_unix, std::optional<int64_t> cycle_start_unix = std::nullopt);

inline constexpr int64_t kRetentionSeconds = 1'209'600;

// The hourly retention of the loop and of the prune-retention verb: rows
// older than 14 days go, but none of the current billing cycle (renewing on
// `cycle_day`), whose usage sum needs them. A clock outside the range of the
// date types prunes nothing and says so.
Status prune_retention(Db& db, Clock& clock, uint32_t cycle_day);

}  // namespace brolt
