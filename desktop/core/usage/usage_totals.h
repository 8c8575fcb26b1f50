// Today's, the week's, 30 days', the year's, the billing cycle's and lifetime
// usage, with the chosen period's top programs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/billing_cycle.h"
#include "common/pruned_usage.h"
#include "common/sqlite.h"
#include "common/usage_counting.h"
#include "platform/network_usage.h"

namespace brolt {

struct ProcessUsage {
  std::string process_name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t total_bytes = 0;
  double percentage_of_today = 0;  // share of the chosen period, whatever it is
};

struct UsageTotals {
  uint64_t today_bytes = 0;
  uint64_t today_sent = 0;
  uint64_t today_received = 0;
  uint64_t weekly_bytes = 0;
  uint64_t monthly_30d_bytes = 0;
  uint64_t yearly_bytes = 0;
  uint64_t cycle_bytes = 0;
  uint64_t lifetime_bytes = 0;
  std::vector<ProcessUsage> top_processes;
};

inline constexpr int64_t kWeekSeconds = 604'800;
inline constexpr int64_t kThirtyDaysSeconds = 2'592'000;
inline constexpr int64_t kYearSeconds = 31'536'000;
inline constexpr size_t kTopProcessLimit = 25;
inline constexpr std::string_view kUsageTotalsFailure = "Failed to query usage totals: ";

enum class UsagePeriod { Today, Weekly, ThirtyDays, Yearly, Cycle, Lifetime };

// The listing period of a `timeframe` argument; exact, case-sensitive words,
// anything else (or none) is the billing cycle.
UsagePeriod listing_period(const std::optional<std::string>& timeframe);

// round(total / reference * 1000) / 10, halves away from zero; 0 when the
// reference is 0.
double share_percent(uint64_t total, uint64_t reference);

// The system's per-application entries merged by the last path component of
// their id (case-sensitive), zero totals dropped, largest first, at most 25,
// with shares of the kept sum.
std::vector<ProcessUsage> merge_attributed_usage(const std::vector<AttributedUsage>& entries);

// Reads sums over usage_events. The plain form runs one statement per
// question; a cached form can answer the same from memory. The answers of one
// call must come from one state of the file.
class UsageSums {
 public:
  virtual ~UsageSums() = default;
  // Sums of bytes_sent and bytes_received over rows with recorded_at >= start.
  virtual Result<ProfileUsage> since(int64_t start) = 0;
  virtual Result<uint64_t> lifetime() = 0;
  // Per process over rows with recorded_at >= start, largest total first, at
  // most `limit` rows; percentages left at 0.
  virtual Result<std::vector<ProcessUsage>> top_since(int64_t start, size_t limit) = 0;
  // What retention deleted, per process (pruned_usage_of).
  virtual Result<std::vector<ProcessUsage>> pruned() = 0;
  // What retention deleted of the rows from `start` on, per process, as
  // every reader counts it (pruned_usage_since).
  virtual Result<std::map<std::string, PrunedBytes>> pruned_since(int64_t start) = 0;
};

// The sums of the usage rows retention deleted, per process; none when the
// table is not there yet (nothing deleted, or an older file).
Result<std::vector<ProcessUsage>> pruned_usage_of(Db& db);

// The statements on one connection, over the rows every figure counts and
// what a carrying has still to bring in (usage_counting.h); made and asked
// inside one read snapshot.
class SqlUsageSums final : public UsageSums {
 public:
  explicit SqlUsageSums(Db& db) : db_(db) {}
  Result<ProfileUsage> since(int64_t start) override;
  Result<uint64_t> lifetime() override;
  Result<std::vector<ProcessUsage>> top_since(int64_t start, size_t limit) override;
  Result<std::vector<ProcessUsage>> pruned() override { return pruned_usage_of(db_); }
  Result<std::map<std::string, PrunedBytes>> pruned_since(int64_t start) override {
    return pruned_usage_since(db_, start);
  }

 private:
  // carried_below, read once.
  Result<std::optional<int64_t>> counted_above();

  Db& db_;
  std::optional<UsageRowsMark> mark_;
};

// The instants a call works from, all Unix seconds: the call's now, the local
// midnight that starts today and the billing cycle's start.
struct UsageClockPoints {
  int64_t now = 0;
  int64_t today_start = 0;
  int64_t cycle_start = 0;
};

// Combines the database sums (none when `sums` is null: no database yet)
// with the system's own figures, which replace a period's total whenever
// they are non-zero. Every period's figure and programs count the rows kept
// and what retention deleted of them (pruned_usage_since: at most the use of
// the hour the period's start cuts more than was measured inside it). The
// cycle's total, from either source, is counted as `cycle` says
// (cycle_count): the usage from cycle.rows_from on, plus cycle.added, the
// figure cycle_used_bytes gives. A sum the database cannot give (a damaged
// file, a lock held too long) fails the whole answer: zeros would read as no
// traffic. All time is the largest of the lifetime (the rows and what
// retention deleted of them), 30-day and yearly figures, without the cycle's
// added amount; its programs count what retention deleted too.
Result<UsageTotals> collect_usage_totals(UsageSums* sums, NetworkUsageSource& system, const UsageClockPoints& at,
                                         const CycleCount& cycle, const std::optional<std::string>& timeframe);

}  // namespace brolt
