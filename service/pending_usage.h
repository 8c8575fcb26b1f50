// Usage the service could not write to usage.db: at a stop (another program
// held its write lock through the whole stop), or at each flush while the
// loop has no database of its own (a second name it has no room to copy
// away). Kept in a file of the service's own root-only state folder, never
// in the shared data folder, and merged into usage_events, with the times
// it was counted at, as soon as the loop has its database.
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
// folder only this account can write. With `join_quarter_hour`, a program's
// usage joins its row of the same quarter hour, if any, which then takes
// the later time: the loop keeps every flush here while it has no database,
// and the file stays small. No time zone's midnight falls inside a quarter
// hour, so no usage moves to another day.
Status keep_pending_usage(const fs::path& path, const UsageDeltas& deltas, int64_t recorded_at,
                          bool join_quarter_hour = false);

// Adds `rows` as they are to what `path` already holds, as keep_pending_usage
// does (rows without bytes, or with a name the reader refuses, left out).
Status keep_pending_rows(const fs::path& path, const std::vector<PendingUsageRow>& rows);

// The rows of usage_events past the row id `after`, oldest first, at most
// kPendingUsageMaxRows of them; and the last row id (0 for none). Others
// may write the file: a byte count below zero reads as none.
Result<std::vector<PendingUsageRow>> usage_rows_after(Db& db, int64_t after);
Result<int64_t> last_usage_row(Db& db);

// Writes the rows kept at `path` into usage_events in one transaction and
// removes the file: the number of rows merged, 0 when there is no file. On a
// database error the file stays for the next try; a file that cannot be read
// as ours is moved aside (the error says where).
Result<int64_t> merge_pending_usage(Db& db, const fs::path& path);

}  // namespace brolt
