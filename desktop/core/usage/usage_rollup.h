// The desktop's one usage roll-up (common/usage_rollup.h), shared by the
// usage commands and kept between runs in a cache file in the per-user
// folder, so the first call after a start reads only the rows added since.
//
// A call brings it to its own read snapshot and answers from it while it
// holds it (hold()): the roll-up's sums and everything else the call reads
// in that snapshot (the minutes a period's start cuts, what retention
// deleted) are of one state of the file. Sums of two states would count the
// rows deleted between them twice, or not at all. Another call waits,
// usually a few milliseconds; a build holds it one step at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/usage_rollup.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_rollup_cache.h"
#include "desktop/core/usage/usage_totals.h"

namespace brolt {

class SharedUsageRollup {
 public:
  // Where the cache file lives, asked at each read and write; none (or an
  // empty path): no file is read or written.
  using CachePath = std::function<fs::path()>;
  explicit SharedUsageRollup(CachePath cache = {}) : cache_(std::move(cache)) {}
  ~SharedUsageRollup();

  // The roll-up for the calling thread alone until the lock is released:
  // refresh it in a read snapshot taken while holding it, and answer from it
  // before letting go. Every member below takes it too.
  std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(mu_); }

  // Brings the roll-up up to date with `db`, whose file has `identity`,
  // reading at most `max_rows` new rows (0: all); call inside a read
  // transaction so the answers that follow see one snapshot. True when it
  // now stands for the whole table. On failure the roll-up keeps what it had.
  Result<bool> refresh(Db& db, const DbIdentity& identity, int64_t max_rows = 0);
  // The last refresh reached the table's last row: the answers below stand
  // for the table.
  bool ready() const { return ready_.load(); }

  // Brings the roll-up up to date in steps of at most `step_rows` rows, each
  // in a read snapshot of its own, so another call waits at most one step.
  // Returns at once when a build is already under way.
  void build(int64_t step_rows);
  bool building() const { return building_.load(); }
  // Returns once no build is under way.
  void wait_for_build() const { building_.wait(true); }

  // As UsageSums, over the rows the roll-up holds and what a carrying has
  // still to bring in (usage_counting.h); the partial minute or hour at
  // `start` and those sums are read from `db`.
  Result<ProfileUsage> since(Db& db, int64_t start);
  Result<uint64_t> lifetime(Db& db);
  // The rows the roll-up holds.
  int64_t row_count() const;
  Result<std::vector<ProcessUsage>> top_since(Db& db, int64_t start, size_t limit);
  // Bytes per UTC day over rows with recorded_at >= since, oldest day first.
  Result<std::vector<DailyUsage>> daily_since(Db& db, int64_t since);

  // Writes the cache file now (also done by refresh, at most every few
  // minutes while rows come in).
  void save();
  void clear();
  // Rows the last refresh read from the table.
  int64_t last_rows_read() const { return last_rows_read_.load(); }

 private:
  void load_cache(const DbIdentity& identity);
  void save_if_due();

  fs::path cache_path() const { return cache_ ? cache_() : fs::path(); }

  CachePath cache_;
  // The roll-up and what goes with it; held by a call across its refresh and
  // its answers.
  mutable std::recursive_mutex mu_;
  UsageRollup rollup_;
  std::optional<DbIdentity> identity_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> building_{false};
  std::atomic<bool> stop_{false};
  std::optional<DbIdentity> cache_tried_for_;
  int64_t rows_since_save_ = 0;
  std::atomic<int64_t> last_rows_read_{0};
  std::chrono::steady_clock::time_point last_save_{};
};

// UsageSums over a roll-up refreshed in the read snapshot of `db`, the
// caller holding it (hold()) while it answers.
class RollupUsageSums final : public UsageSums {
 public:
  RollupUsageSums(SharedUsageRollup& rollup, Db& db) : rollup_(rollup), db_(db) {}
  Result<ProfileUsage> since(int64_t start) override { return rollup_.since(db_, start); }
  Result<uint64_t> lifetime() override { return rollup_.lifetime(db_); }
  Result<std::vector<ProcessUsage>> top_since(int64_t start, size_t limit) override {
    return rollup_.top_since(db_, start, limit);
  }
  Result<std::vector<ProcessUsage>> pruned() override { return pruned_usage_of(db_); }
  Result<std::map<std::string, PrunedBytes>> pruned_since(int64_t start) override {
    return pruned_usage_since(db_, start);
  }

 private:
  SharedUsageRollup& rollup_;
  Db& db_;
};

// The program's one roll-up, cached in the per-user folder.
SharedUsageRollup& shared_usage_rollup();

// collect_usage_totals over usage.db through the shared roll-up. A roll-up
// that is not whole (no cache, a first start over a large table) is built in
// steps first, which costs less than the plain statements; one that cannot
// be built leaves the answer to the indexed statements. Without a database
// file the database's sums are zeros; a file that cannot be read or queried
// (damaged, not a database, locked too long) fails the answer.
Result<UsageTotals> usage_totals_from_db(NetworkUsageSource& system, const UsageClockPoints& at,
                                         const CycleCount& cycle, const std::optional<std::string>& timeframe);
// get_network_usage_totals at `now_unix` in `zone` by these settings: their
// cycle day, and the cycle's usage counted by cycle_count.
Result<UsageTotals> plan_usage_totals(const Config& config, NetworkUsageSource& system, int64_t now_unix,
                                      const date::time_zone* zone, const std::optional<std::string>& timeframe);
// The same through `rollup`.
Result<UsageTotals> usage_totals_through(SharedUsageRollup& rollup, NetworkUsageSource& system,
                                         const UsageClockPoints& at, const CycleCount& cycle,
                                         const std::optional<std::string>& timeframe);

// Rows one step of building the roll-up reads at most (a few tens of
// milliseconds).
inline constexpr int64_t kRollupBuildStepRows = 100'000;

// Brings the shared roll-up up to date ahead of the first page refresh, in
// steps; meant for a worker thread at start.
void prime_usage_rollup();

// COUNT(*) of usage_events through the shared roll-up.
Result<int64_t> usage_row_count_from(Db& db);

// read_daily_usage_rollup through the shared roll-up.
Result<std::vector<DailyUsage>> daily_usage_from_db(int64_t now_unix, std::optional<uint32_t> days_back);

}  // namespace brolt
