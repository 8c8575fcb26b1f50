/*
 * Checks the arithmetic behind a speed test with fixed inputs, without server, clock or database.
 * The cases cover the latency figures, the throttle verdict, the choice of the next upload chunk
 * size, the Mbps of each phase and the bytes of the upload payload. Most tables sit on the edges
 * of a rule, so a changed bound or rounding shows up as one named or printed case.
 */
#include <gtest/gtest.h>

#include "common/speed_transfer.h"
#include "service/speed_test_run.h"

namespace brolt {
namespace {

// Jitter is the mean step between neighbouring samples in the order they arrived. For 80, 10, 20,
// 30 the 80 is dropped, the median of the rest is 20 and the steps of 10 and 10 give 10. For 100,
// 1, 3 nothing is dropped, and steps of 99 and 2 give 50.5.
TEST(SpeedFigures, LatencyDropsTheFirstOfFourOrMoreAndTakesTheMedian) {
  struct Case {
    std::vector<double> samples;
    uint64_t ping, jitter;
  };
  const Case cases[] = {
      {{80, 10, 20, 30}, 20, 10},
      {{90, 10, 20, 30, 40}, 25, 10},
      {{12.4, 12.6, 12.5}, 13, 0},  // median 12.5 rounds away from zero; 0.15 rounds down
      {{7.5}, 8, 0},
      {{}, 0, 0},
      {{100, 1, 3}, 3, 51},  // three samples: none dropped; 50.5 rounds up
  };
  for (const auto& c : cases) {
    auto f = speed_test_latency_figures(c.samples);
    EXPECT_EQ(f.ping_ms, c.ping) << ::testing::PrintToString(c.samples);
    EXPECT_EQ(f.jitter_ms, c.jitter) << ::testing::PrintToString(c.samples);
  }
  // A negative value becomes 0 instead of wrapping to a huge unsigned number.
  EXPECT_EQ(round_to_u64(-3.0), 0u);
  EXPECT_EQ(round_to_u64(2.5), 3u);
}

// The inputs are filled by position, so reordering the fields of ThrottleInputs would change what
// these rows mean. The slow band holds at 0.1 and 0.35 Mbps but not at 0.08 or 0.36; inside it an
// earlier 20 Mbps gives quota_exhausted, while an earlier 1.0 is not enough.
TEST(SpeedFigures, ThrottleClassificationFirstRuleWins) {
  struct Case {
    const char* name;
    ThrottleInputs in;
    const char* want;
  };
  const Case cases[] = {
      {"all 429", {0.0, 40, 0, 0, 10, 0, std::nullopt}, "rate_limited"},
      {"all sends fail, uploads fine", {0.0, 0, 60, 0, 10, 0, std::nullopt}, "test_failed"},
      {"429 beats test_failed", {0.01, 2, 5, 0, 10, 0, std::nullopt}, "rate_limited"},
      {"one 200 at 0.02", {0.02, 0, 8, 1, 10, 0, std::nullopt}, "none"},
      {"one 200 at 0.02, uploads failed", {0.02, 0, 8, 1, 0, 3, std::nullopt}, "upload_failed"},
      {"uploads all 500 at 30 Mbps", {30.0, 0, 0, 12, 0, 40, std::nullopt}, "upload_failed"},
      {"0.35 with earlier 20", {0.35, 0, 0, 3, 10, 0, 20.0}, "quota_exhausted"},
      {"0.1 with earlier 20", {0.1, 0, 0, 3, 10, 0, 20.0}, "quota_exhausted"},
      {"0.35 without earlier", {0.35, 0, 0, 3, 10, 0, std::nullopt}, "possible_throttle"},
      {"0.2 with earlier exactly 1.0", {0.2, 0, 0, 3, 10, 0, 1.0}, "possible_throttle"},
      {"0.08 is none", {0.08, 0, 0, 3, 10, 0, 20.0}, "none"},
      {"0.05 with 429s is none", {0.05, 5, 0, 3, 10, 0, 20.0}, "none"},
      {"0.36 is none", {0.36, 0, 0, 3, 10, 0, 20.0}, "none"},
      {"no upload attempts at all", {50.0, 0, 0, 12, 0, 0, std::nullopt}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_throttle(c.in), c.want) << c.name;
}

TEST(SpeedFigures, UploadLadderMovesOneStepAtTheBounds) {
  auto step_of = [](uint64_t bytes) {
    for (size_t i = 0; i < kUploadChunkLadder.size(); ++i)
      if (kUploadChunkLadder[i] == bytes) return i;
    // ADD_FAILURE does not leave the lambda, so an index still has to be returned.
    ADD_FAILURE() << bytes;
    return size_t{0};
  };
  struct Case {
    uint64_t chunk;
    int64_t ms;
    uint64_t next;
  };
  // Under 150 ms moves one step up, over 1200 ms one step down, and both bounds themselves stay
  // put. The ends hold: 256,000 bytes in 5000 ms has no smaller step to go to.
  const Case cases[] = {
      {256'000, 90, 512'000},    {4'194'304, 100, 4'194'304}, {1'048'576, 1500, 512'000},
      {512'000, 149, 1'048'576}, {512'000, 150, 512'000},     {512'000, 1200, 512'000},
      {512'000, 1201, 256'000},  {256'000, 5000, 256'000},    {2'097'152, 0, 4'194'304},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kUploadChunkLadder[next_ladder_step(step_of(c.chunk), c.ms)], c.next) << c.chunk << " in " << c.ms;
}

TEST(SpeedFigures, PhaseFiguresUsePostWarmupBytesWhenThereAreAny) {
  // 10 MB after the mark over 7 s.
  EXPECT_DOUBLE_EQ(download_figure(12'000'000, 2'000'000, 7.0, 10.0), 10'000'000 * 8 / 7e6);
  // Everything arrived before the mark: all bytes over the whole phase.
  EXPECT_DOUBLE_EQ(download_figure(5'000'000, 5'000'000, 7.0, 10.0), 4.0);
  // No mark (the phase ended before the warm-up).
  EXPECT_DOUBLE_EQ(download_figure(5'000'000, 0, std::nullopt, 2.0), 20.0);
  EXPECT_DOUBLE_EQ(download_figure(0, 0, 7.0, 10.0), 0.0);

  // The second argument differs from the download's: here it is the bytes sent after the warm-up,
  // not the count at the mark. 5 MB over 5 s gives 8 Mbps.
  EXPECT_DOUBLE_EQ(upload_figure(9'000'000, 5'000'000, 5.0, 8.0), 8.0);
  EXPECT_DOUBLE_EQ(upload_figure(4'000'000, 0, 5.0, 8.0), 4.0);
  EXPECT_DOUBLE_EQ(upload_figure(0, 0, 5.0, 8.0), 0.0);
  // Zero seconds after the warm-up must not become a divisor: 4 MB over the whole 8 s gives 4
  // Mbps.
  EXPECT_DOUBLE_EQ(upload_figure(4'000'000, 4'000'000, 0.0, 8.0), 4.0);
}

TEST(SpeedFigures, PayloadFollowsTheBytePattern) {
  auto p = make_upload_payload();
  ASSERT_EQ(p->size(), 4'194'304u);
  // Byte i is (31 * i + 17) modulo 256, so the first four are 17, 48, 79 and 110, and the last is
  // 242.
  EXPECT_EQ((std::vector<uint8_t>(p->begin(), p->begin() + 4)), (std::vector<uint8_t>{17, 48, 79, 110}));
  EXPECT_EQ((*p)[4'194'303], static_cast<uint8_t>((31ull * 4'194'303 + 17) % 256));
}

}  // namespace
}  // namespace brolt
