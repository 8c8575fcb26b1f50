// The desktop's usage figures over a usage.db larger than the start's whole
// check, with one page of usage_events damaged as disks damage pages: each
// figure either fails with the reason, or is what the service's loop reads
// once it has set the file aside (every row but the damaged page's). None is
// a sum of a read that took the damage for the end of the rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "common/billing_cycle.h"
#include "common/local_zone.h"
#include "desktop/core/quota/quota_pause_status.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/network_usage.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/big_usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

constexpr int64_t kDay = 86400;

// A failure that names the damage, or an answer equal to the loop's figure.
template <class T, class Same>
void fails_with_reason_or(const Result<T>& got, const std::string& failure_prefix, Same same) {
  if (!got) {
    EXPECT_TRUE(got.error().starts_with(failure_prefix)) << got.error();
    EXPECT_NE(got.error().find("malformed"), std::string::npos) << got.error();
    return;
  }
  same(*got);
}

TEST(LargeDamagedUsageDb, EachFigureFailsWithTheReasonOrIsWhatTheLoopReads) {
  const test::BigUsageDb& big = test::big_usage_db();
  for (const test::UsageDamage& damage : test::usage_damages()) {
    for (const test::DamagePlace& place : test::kDamagePlaces) {
      SCOPED_TRACE(fmt::format("{}, {}", damage.name, place.name));
      test::DataDirFixture data;
      test::write_text(
          data.dir() / "data" / "config.json",
          fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{},"quota_setup_completed":true}})", big.reset_day));
      const fs::path path = usage_db_path();
      test::copy_big_usage_db(path);
      ASSERT_GT(fs::file_size(path), kWholeCheckMaxBytes);
      const std::vector<int64_t> lost = damage.apply(path, place.leaf);
      ASSERT_GT(lost.size(), 20u);
      test::UsageTruth truth(big.file, lost);

      const date::time_zone* zone = local_zone();
      const int64_t cycle_start = billing_cycle_bounds(big.now, big.reset_day, zone).start.unix;
      auto system = make_system_network_usage();
      auto totals = plan_usage_totals(read_config(), *system, big.now, zone, std::nullopt);
      fails_with_reason_or(totals, "Failed to query usage totals: ", [&](const UsageTotals& t) {
        EXPECT_EQ(t.cycle_bytes, truth.since(cycle_start));
        EXPECT_EQ(t.lifetime_bytes, truth.since(0));
        EXPECT_EQ(t.weekly_bytes, truth.since(big.now - 7 * kDay));
      });

      auto days = daily_usage_from_db(big.now, 7);
      fails_with_reason_or(days, "Failed to query daily rollup: ", [&](const std::vector<DailyUsage>& got) {
        std::vector<std::pair<std::string, uint64_t>> seen;
        for (const auto& d : got) seen.emplace_back(d.date, d.bytes_used);
        EXPECT_EQ(seen, truth.days_since(big.now - 7 * kDay));
      });

      FakeClock clock(big.now);
      MemoryRegistry registry;
      auto status = read_quota_and_pause_status(QuotaPauseEnv{registry, clock, nullptr, [] { return true; }, zone});
      fails_with_reason_or(status, "Failed to query cycle usage: ", [&](const QuotaAndPauseStatus& s) {
        EXPECT_EQ(s.used_bytes, truth.since(cycle_start));
      });
    }
  }
}

}  // namespace
}  // namespace brolt
