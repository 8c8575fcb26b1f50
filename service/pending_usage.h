// Usage the final flush could not write (another program held usage.db's
// write lock through the whole stop): kept in a file of the service's own
// root-only state folder, never in the shared data folder, and merged into
// usage_events first thing at the next start, with the time of the stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "service/usage_deltas.h"

namespace brolt {

struct PendingUsageRow {
  std::string process_name;
  uint64_t sent = 0;
  uint64_t received = 0;
  int64_t recorded_at = 0;
  bool operator==(const PendingUsageRow&) const = default;
};

// The file's content. The token names this version of the file, so a merge
// that committed but could not remove the file is not merged twice.
struct PendingUsage {
  std::string token;
  std::vector<PendingUsageRow> rows;
};

// The largest file read back, and the most rows and name bytes it may hold.
inline constexpr size_t kPendingUsageMaxBytes = 16u << 20;
inline constexpr size_t kPendingUsageMaxRows = 200'000;
inline constexpr size_t kPendingUsageMaxName = 4096;

std::string encode_pending_usage(const PendingUsage& pending);
// Refuses anything that is not exactly what encode writes.
Result<PendingUsage> decode_pending_usage(std::string_view bytes);

// Adds `deltas` (their entries with any bytes), stamped `recorded_at`, to
// what `path` already holds, and writes the file whole, owner-only, in a
// folder only this account can write.
Status keep_pending_usage(const fs::path& path, const UsageDeltas& deltas, int64_t recorded_at);

// Writes the rows kept at `path` into usage_events in one transaction and
// removes the file: the number of rows merged, 0 when there is no file. On a
// database error the file stays for the next try; a file that cannot be read
// as ours is moved aside (the error says where).
Result<int64_t> merge_pending_usage(Db& db, const fs::path& path);

}  // namespace brolt
