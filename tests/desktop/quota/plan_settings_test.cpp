/*
 * Runs two plan-settings conversions over tables of inputs: a gigabyte figure to a byte count, and
 * loosely formatted date text to a day of the month.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/core/quota/plan_settings.h"

namespace brolt {
namespace {

// A gigabyte here is 2^30 bytes and a fraction of a byte is cut, not rounded: 99.9 comes to
// 107266808217.6 and is expected as 107266808217.
TEST(PlanSettings, GigabytesToBytesSaturates) {
  const std::vector<std::pair<double, uint64_t>> cases = {
      {-1, 0},
      {std::nan(""), 0},
      {1e30, std::numeric_limits<uint64_t>::max()},
      {16.0 * 1024 * 1024 * 1024, std::numeric_limits<uint64_t>::max()},  // exactly 2^64 bytes
      {0.5, 536870912},
      {140, 150323855360},
      {99.9, 107266808217},
      {0, 0},
  };
  for (const auto& [gb, bytes] : cases) EXPECT_EQ(gb_to_bytes(gb), bytes) << gb;
}

// The day is not matched against its month, so February 30 still gives 30, while day 0 or month 13
// with day 45 gives nothing.
TEST(PlanSettings, RenewalDayTable) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"2025-03-15", 15},
      {"15/03/2025", 15},
      {"2025-03-15T23:30:00-05:00", 15},  // the day in its own offset
      {"2025-03-31 23:30:00.123+14:00", 31},
      {"2025-03-15T10:00:00", 15},  // no offset: read through the split
      {"15 March 2025", 15},
      {"2025-02-30", 30},
      {"2025-13-45", std::nullopt},
      {"March 15, 2025", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"+7.03.2025", 7},
      {"\xC2\xA0"
       "2025/03/09\n",
       9},
      {"15/03/25", 15},  // a short year only the date patterns read
      {"0/03/2025", std::nullopt},
      {"2025-03-1x", std::nullopt},
  };
  for (const auto& [text, day] : cases) EXPECT_EQ(parse_renewal_day(text), day) << text;
}

}  // namespace
}  // namespace brolt
