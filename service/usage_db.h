// usage.db as the service opens it: WAL, a 5 s busy timeout, the base schema;
// and the hourly retention.
#pragma once

#include "common/clock.h"
#include "common/sqlite.h"

namespace brolt {

Result<Db> open_usage_db(const fs::path& path);

// Deletes usage_events, ping_samples and throughput_samples rows recorded
// strictly before `cutoff`.
Status prune_before(Db& db, int64_t cutoff);

// The retention cut-off at `now`: 14 days back, but never inside the current
// billing cycle when its start is given.
int64_t retention_cutoff(int64_t now_unix, std::optional<int64_t> cycle_start_unix = std::nullopt);

inline constexpr int64_t kRetentionSeconds = 1'209'600;

}  // namespace brolt
