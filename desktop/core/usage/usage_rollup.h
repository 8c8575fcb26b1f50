// An in-memory roll-up of usage_events (per minute, and per hour and process)
// that answers the usage totals without walking millions of rows on every
// refresh. It follows the table by row id: rows the service adds are folded
// in, and rows the retention removes (always the oldest by time) are taken
// out by rebuilding the hour at the new oldest row.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_totals.h"

namespace brolt {

class UsageRollup {
 public:
  // Brings the roll-up up to date with `db`; call inside a read transaction
  // so the answers that follow see the same snapshot. On failure the roll-up
  // is emptied and the next refresh starts over.
  Status refresh(Db& db);

  // As UsageSums, over the rows seen by the last refresh; the partial minute
  // or hour at `start` is read from `db`.
  Result<ProfileUsage> since(Db& db, int64_t start);
  uint64_t lifetime() const;
  // Rows seen by the last refresh.
  int64_t row_count() const;
  Result<std::vector<ProcessUsage>> top_since(Db& db, int64_t start, size_t limit);
  // Bytes per UTC day over rows with recorded_at >= since, oldest day first.
  Result<std::vector<DailyUsage>> daily_since(Db& db, int64_t since);

  void clear();

 private:
  struct Sums {
    int64_t sent = 0;
    int64_t received = 0;
  };
  struct MinuteSums {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t rows = 0;
  };
  void add(const std::string& process, int64_t sent, int64_t received, int64_t at);
  Status rebuild_hour(Db& db, int64_t hour);
  Status fold_new_rows(Db& db);

  int64_t high_id_ = 0;
  std::optional<int64_t> oldest_;
  std::map<int64_t, MinuteSums> minutes_;
  std::map<int64_t, std::unordered_map<std::string, Sums>> hours_;
};

// UsageSums over a refreshed roll-up.
class RollupUsageSums final : public UsageSums {
 public:
  RollupUsageSums(UsageRollup& rollup, Db& db) : rollup_(rollup), db_(db) {}
  Result<ProfileUsage> since(int64_t start) override { return rollup_.since(db_, start); }
  Result<uint64_t> lifetime() override { return rollup_.lifetime(); }
  Result<std::vector<ProcessUsage>> top_since(int64_t start, size_t limit) override {
    return rollup_.top_since(db_, start, limit);
  }

 private:
  UsageRollup& rollup_;
  Db& db_;
};

// The program's one roll-up and the lock callers hold while using it.
UsageRollup& shared_usage_rollup();
std::mutex& shared_usage_rollup_mutex();

}  // namespace brolt

namespace brolt {

// collect_usage_totals over usage.db through the shared roll-up (the plain
// statements when the roll-up cannot be brought up to date).
UsageTotals usage_totals_from_db(NetworkUsageSource& system, const UsageClockPoints& at, uint64_t starting_used_bytes,
                                 const std::optional<std::string>& timeframe);

// Fills the shared roll-up ahead of the first page refresh (a few seconds on
// a large database); meant for a worker thread at start.
void prime_usage_rollup();

// COUNT(*) of usage_events through the shared roll-up.
Result<int64_t> usage_row_count_from(Db& db);

// read_daily_usage_rollup through the shared roll-up.
Result<std::vector<DailyUsage>> daily_usage_from_db(int64_t now_unix, std::optional<uint32_t> days_back);

}  // namespace brolt
