// The byte ranges of one download still to fetch. Each planned range starts
// as one piece. A worker claims a piece, writes what arrives and releases it
// where it stopped, so another worker can go on from there. A worker that
// runs out of work takes the tail of the piece that would finish last, so a
// slow or stalled connection never decides when the download ends; the plan
// itself, and what each planned range reports, never changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/core/downloader/downloader_records.h"

namespace brolt {

using SteadyClock = std::chrono::steady_clock;

struct Piece {
  uint64_t plan_index = 0;   // the planned range the bytes belong to
  uint64_t first = 0;        // first byte when the piece was made
  uint64_t next_offset = 0;  // next byte to fetch; bytes being written are already past it
  uint64_t limit = 0;        // one past the last byte; lowered when another worker takes the tail
  uint64_t consecutive_429 = 0;
  bool claimed = false;
  bool done = false;
  // While claimed: who fetches it, since when, and how it goes.
  uint64_t owner = 0;
  SteadyClock::time_point fetch_started;
  SteadyClock::time_point last_write;
  uint64_t fetched = 0;  // bytes written in the current fetch
};

// When a piece is worth splitting.
struct SplitRules {
  uint64_t min_piece = 1 << 20;                  // a smaller tail is taken only from a much slower worker
  std::chrono::milliseconds min_time_left{500};  // pieces about to finish are left alone
  std::chrono::milliseconds grace{500};          // a fetch this young has no speed yet
  std::chrono::milliseconds stall_after{1000};   // nothing written for this long: stalled
};

struct SplitPoint {
  size_t piece = 0;
  uint64_t at = 0;  // the taker fetches from here to the piece's end
};

// The piece expected to finish last, and where to cut it so both parts end
// together: the taker's share grows with its speed against the owner's. A
// fetch in its grace period or without a byte yet is taken to run at the
// taker's speed; a stalled one at none. `taker_rate` is bytes per second, 0 when unknown.
std::optional<SplitPoint> choose_split(const std::deque<Piece>& pieces, double taker_rate, SteadyClock::time_point now,
                                       const SplitRules& rules);

struct Claim {
  enum class Kind { Own, Reallocated, Split };
  size_t piece = 0;
  uint64_t plan_index = 0;
  uint64_t offset = 0;
  uint64_t end = 0;  // inclusive
  uint64_t consecutive_429 = 0;
  Kind kind = Kind::Own;
  uint64_t split_from = 0;  // the worker that held the piece, for Kind::Split
};

class SegmentTable {
 public:
  explicit SegmentTable(const std::vector<DownloadSegment>& plan);

  // The worker's own planned range while it is untouched and free, else the
  // free piece that comes first in the file.
  std::optional<Claim> claim(uint64_t worker);
  // Takes the tail of another worker's piece (see choose_split).
  std::optional<Claim> split_for(uint64_t worker, double worker_rate, const SplitRules& rules);
  // After a whole-file answer: the free piece that holds `stream_pos`, so
  // the same answer can go on into it; nothing when it is not free.
  std::optional<Claim> continue_stream(uint64_t worker, uint64_t stream_pos);

  // Reserves up to `len` bytes at `pos` of a claimed piece before they are
  // written; 0 when the piece now ends before `pos` (its tail was taken).
  uint64_t reserve(size_t piece, uint64_t pos, uint64_t len);
  // A write at `pos` failed: the piece goes on from there.
  void unreserve(size_t piece, uint64_t pos);
  // The piece's last byte + 1, as it is now.
  uint64_t limit_of(size_t piece);

  // The fetch is over: the piece is free again, and done when `pos` passed
  // its end. `consecutive_429` replaces the count when given. Returns done.
  bool release(size_t piece, uint64_t pos, std::optional<uint64_t> consecutive_429 = std::nullopt);

  bool all_done();
  bool any_claimable();
  // Waits until a piece is released or finished, at most `wait`.
  void wait_for_change(std::chrono::milliseconds wait, const std::atomic<bool>& cancel);
  void notify();

 private:
  Claim claim_locked(size_t i, uint64_t worker, Claim::Kind kind);
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;  // guarded by mu_; grows by splitting, never shrinks
};

}  // namespace brolt
