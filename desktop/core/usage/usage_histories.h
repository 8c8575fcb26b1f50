// Recent latency samples, speed-test results and the device's traffic per
// UTC day, read from usage.db.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"

namespace brolt {

struct PingSample {
  int64_t id = 0;
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
  int64_t recorded_at = 0;
  std::string formatted_time;
  bool is_vpn = false;
};

struct SpeedTestRecord {
  int64_t id = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
  std::string throttle_status;
  int64_t recorded_at = 0;
  std::string formatted_date;
  std::optional<std::string> source;
};

struct DailyUsage {
  std::string date;
  uint64_t bytes_used = 0;
};

// 40 when absent, else within 5..200.
uint32_t latency_row_limit(std::optional<uint32_t> limit);
// 20 when absent, else within 1..100.
uint32_t speed_row_limit(std::optional<uint32_t> limit);
// Two decimals, halves away from zero.
double round_mbps(double v);

// The failure of a list whose table still has rows to come from a damaged
// usage.db set aside (carried_from lists the table as not done): part of the
// rows would read as the whole history.
inline constexpr const char* kHistoryRestoringMessage =
    "The history is being restored from a damaged usage.db, check back in a few minutes.";
// Whether rows of `table` are still being carried in; inside the caller's
// read snapshot, so that the list read after it is of the same state.
Result<bool> history_being_restored(Db& db, std::string_view table);

// Oldest first; no database answers an empty list, a file that cannot be
// opened (refused by the shared check, unreadable) the open's message, a
// table still being carried in kHistoryRestoringMessage.
Result<std::vector<PingSample>> read_latency_history(std::optional<uint32_t> limit);
// Newest first; no database, a file that cannot be opened and a table still
// being carried in as above.
Result<std::vector<SpeedTestRecord>> read_speed_test_history(std::optional<uint32_t> limit);
// Oldest day first, over the last `days_back` days (7 when absent, 0 counts
// as 1), as every figure counts the rows (usage_counting.h); no database is
// an error.
Result<std::vector<DailyUsage>> read_daily_usage_rollup(int64_t now_unix, std::optional<uint32_t> days_back);

// Bytes per UTC day number as the list the pages read, oldest day first; a
// day SQLite's dates cannot name (outside the years 0 to 9999) is left out.
std::vector<DailyUsage> daily_usage_list(const std::map<int64_t, uint64_t>& days);

// The same on an open connection.
Result<std::vector<PingSample>> query_latency_history(Db& db, uint32_t row_limit);
Result<std::vector<SpeedTestRecord>> query_speed_test_history(Db& db, uint32_t row_limit);
Result<std::vector<DailyUsage>> query_daily_usage_rollup(Db& db, int64_t since);

}  // namespace brolt
