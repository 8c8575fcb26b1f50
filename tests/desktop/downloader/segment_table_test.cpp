#include <gtest/gtest.h>

#include "desktop/core/downloader/segment_table.h"
#include "desktop/core/downloader/segment_worker.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t MiB = 1 << 20;
const auto kNow = SteadyClock::now();

// A claimed piece of [next, limit) whose fetch began `age` ago, wrote
// `fetched` bytes and last wrote `quiet` ago.
Piece fetching(uint64_t next, uint64_t limit, std::chrono::milliseconds age, uint64_t fetched,
               std::chrono::milliseconds quiet) {
  Piece p;
  p.first = next - fetched;
  p.next_offset = next;
  p.limit = limit;
  p.claimed = true;
  p.fetch_started = kNow - age;
  p.last_write = kNow - quiet;
  p.fetched = fetched;
  return p;
}

TEST(ChooseSplit, TakesTheTailThatWouldFinishLast) {
  const double fast = 5e6;  // bytes per second
  struct Row {
    const char* name;
    std::deque<Piece> pieces;
    double taker_rate;
    std::optional<size_t> piece;
    std::optional<uint64_t> at;  // checked when set
  } rows[] = {
      {"a crawling owner keeps only its share",
       {fetching(64 << 10, 2 * MiB, 1000ms, 64 << 10, 10ms)},
       fast,
       0,
       // the owner runs at 64 KiB/s: it keeps left * 65536 / (5e6 + 65536)
       2 * MiB - static_cast<uint64_t>((2 * MiB - (64 << 10)) * (fast / (fast + 65536.0)))},
      {"an equal owner with 4 MiB left gives half", {fetching(MiB, 5 * MiB, 200ms, MiB, 10ms)}, fast, 0, 3 * MiB},
      {"an equal owner about to finish is left alone",
       {fetching(MiB, MiB + MiB / 2, 200ms, MiB, 10ms)},
       fast,
       std::nullopt,
       std::nullopt},
      {"half of a short tail is too small a piece",
       {fetching(2 * MiB, 3 * MiB + MiB / 2, 1000ms, 2 * MiB, 10ms)},
       2e6,
       std::nullopt,
       std::nullopt},
      {"a stalled owner gives its whole tail",
       {fetching(64 << 10, (64 << 10) + (100 << 10), 3000ms, 64 << 10, 2000ms)},
       fast,
       0,
       64 << 10},
      {"a fetch that never got a byte counts as stalled", {fetching(0, 2 * MiB, 1500ms, 0, 1500ms)}, fast, 0, 0},
      {"a young fetch runs at the taker's speed", {fetching(0, 8 * MiB, 100ms, 0, 100ms)}, fast, 0, 4 * MiB},
      {"a fetch still waiting for its first byte is not yet stalled",
       {fetching(0, 8 * MiB, 700ms, 0, 700ms)},
       fast,
       0,
       4 * MiB},
      {"nothing to compare with", {fetching(0, 8 * MiB, 100ms, 0, 100ms)}, 0, std::nullopt, std::nullopt},
      {"the slower of two",
       {fetching(MiB, 6 * MiB, 1000ms, MiB, 10ms), fetching(5 * MiB, 7 * MiB, 1000ms, 100 << 10, 10ms)},
       fast,
       1,
       std::nullopt},
  };
  // Free and finished pieces are never split.
  Piece free_piece = fetching(0, 8 * MiB, 5000ms, 0, 5000ms);
  free_piece.claimed = false;
  Piece done_piece = fetching(0, 8 * MiB, 5000ms, 0, 5000ms);
  done_piece.done = true;
  SplitRules rules;
  for (auto& row : rows) {
    auto got = choose_split(row.pieces, row.taker_rate, kNow, rules);
    ASSERT_EQ(got.has_value(), row.piece.has_value()) << row.name;
    if (!got) continue;
    EXPECT_EQ(got->piece, *row.piece) << row.name;
    if (row.at) { EXPECT_EQ(got->at, *row.at) << row.name; }
    const Piece& p = row.pieces[got->piece];
    EXPECT_GE(got->at, p.next_offset) << row.name;
    EXPECT_LT(got->at, p.limit) << row.name;
  }
  EXPECT_FALSE(choose_split({free_piece, done_piece}, fast, kNow, rules));
}

// The owner of a piece whose tail was taken stops at the cut and never
// writes a byte the taker writes; every byte is counted once.
TEST(SegmentTable, SplitPiecesShareNoByte) {
  auto plan = plan_segments(8 * MiB, true, 2);
  SegmentTable table(plan);
  auto own0 = table.claim(0);
  auto own1 = table.claim(1);
  ASSERT_TRUE(own0 && own1);
  EXPECT_EQ(own0->kind, Claim::Kind::Own);
  EXPECT_EQ(table.reserve(own1->piece, own1->offset, 65536), 65536u);
  // Worker 0 is done with its range and takes the tail of worker 1's.
  EXPECT_TRUE(table.release(own0->piece, plan[0].end_byte + 1));
  EXPECT_FALSE(table.claim(0));
  // Worker 1 counts as stalled: its whole tail goes.
  SplitRules rules;
  rules.stall_after = 0ms;
  auto tail = table.split_for(0, 1e9, rules);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->kind, Claim::Kind::Split);
  EXPECT_EQ(tail->split_from, 1u);
  EXPECT_EQ(tail->plan_index, 1u);
  EXPECT_EQ(tail->end, plan[1].end_byte);
  EXPECT_EQ(tail->offset, own1->offset + 65536);  // never a byte already under way

  // The owner gets nothing past the cut.
  uint64_t pos = own1->offset + 65536;
  EXPECT_EQ(table.reserve(own1->piece, pos, 1 << 20), 0u);
  EXPECT_EQ(table.limit_of(own1->piece), tail->offset);
  // A failed write gives the bytes back to the piece they came from.
  table.unreserve(own1->piece, pos - 10);
  EXPECT_EQ(table.reserve(own1->piece, pos - 10, 100), 10u);
  EXPECT_TRUE(table.release(own1->piece, pos));
  EXPECT_FALSE(table.all_done());
  EXPECT_TRUE(table.release(tail->piece, plan[1].end_byte + 1));
  EXPECT_TRUE(table.all_done());
}

TEST(SegmentTable, ReleasedPieceResumesWhereItStopped) {
  auto plan = plan_segments(4 * MiB, true, 4);
  SegmentTable table(plan);
  auto c = table.claim(2);
  ASSERT_TRUE(c);
  table.reserve(c->piece, c->offset, 1000);
  table.release(c->piece, c->offset + 1000, 3);
  // Another worker takes it over from there, with its count of 429s.
  auto again = table.claim(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->piece, 0u);  // its own range first
  auto other = table.claim(0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, Claim::Kind::Reallocated);
  EXPECT_EQ(other->offset, plan[1].start_byte);  // the free piece first in the file
  auto resumed = table.claim(3);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->piece, 3u);
  auto taken = table.claim(3);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->offset, plan[2].start_byte + 1000);
  EXPECT_EQ(taken->consecutive_429, 3u);
}

}  // namespace
}  // namespace brolt
