/*
 * Tracks which bytes of a download are still to fetch and hands them to workers as claims. After a
 * claim come reserve() ahead of a write, unreserve() if that write fails, and release() at the
 * end, which frees whatever is left of the piece. When no piece is free, split_for() lets
 * choose_split() pick a busy piece and moves its tail into a new one. One mutex guards the pieces,
 * and claims name them by index, so pieces are appended and not removed. release() and notify()
 * wake the threads in wait_for_change().
 */
#include "desktop/core/downloader/segment_table.h"

#include <cmath>
#include <limits>

namespace brolt {

namespace {

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::optional<SplitPoint> choose_split(const std::deque<Piece>& pieces, double taker_rate, SteadyClock::time_point now,
                                       const SplitRules& rules) {
  std::optional<SplitPoint> best;
  double best_time = 0;
  uint64_t best_left = 0;
  for (size_t i = 0; i < pieces.size(); i++) {
    const Piece& p = pieces[i];
    if (!p.claimed || p.done || p.next_offset >= p.limit) continue;
    const uint64_t left = p.limit - p.next_offset;
    const auto age = now - p.fetch_started;
    // Before the first byte there is no write to measure from, so the silence counts from the
    // start of the fetch.
    const auto quiet = now - (p.fetched ? p.last_write : p.fetch_started);
    std::optional<double> owner_rate;
    if (quiet >= rules.stall_after) {
      owner_rate = 0.0;
    } else if (age >= rules.grace && p.fetched > 0) {
      // Until its first byte a connection has no speed yet (a slow start
      // under load is not a stall).
      owner_rate = static_cast<double>(p.fetched) / seconds(age);
    }
    // If only one of the two speeds is known, it stands in for the other, which cuts the rest in
    // half. An unknown taker facing a stalled owner has no usable speed, so that piece is skipped.
    double taker = taker_rate > 0 ? taker_rate : owner_rate.value_or(0);
    if (!owner_rate) owner_rate = taker;
    if (taker <= 0) continue;  // nothing to compare with yet

    const double time_left =
        *owner_rate > 0 ? static_cast<double>(left) / *owner_rate : std::numeric_limits<double>::infinity();
    if (time_left < seconds(rules.min_time_left)) continue;
    // With 9 MB left, a taker at 2 MB/s and an owner at 1 MB/s, share is 2/3: the taker gets 6 MB,
    // the owner keeps 3 MB, and both need 3 s. A stalled owner gives a share of 1, so everything
    // left moves.
    const double share = taker / (taker + *owner_rate);
    const uint64_t take = std::min(left, static_cast<uint64_t>(std::floor(static_cast<double>(left) * share)));
    // A small tail is worth a new request only when its owner is far slower.
    const bool much_slower = share >= 0.75;
    if (take == 0 || (take < rules.min_piece && !much_slower)) continue;
    // Stalled pieces all have infinite time left, so among them the one with more bytes left wins.
    if (!best || time_left > best_time || (time_left == best_time && left > best_left)) {
      best = SplitPoint{i, p.limit - take};
      best_time = time_left;
      best_left = left;
    }
  }
  return best;
}

SegmentTable::SegmentTable(const std::vector<DownloadSegment>& plan) {
  for (const auto& s : plan) {
    Piece p;
    p.plan_index = s.index;
    p.first = s.start_byte;
    p.next_offset = s.start_byte;
    p.limit = s.end_byte + 1;
    pieces_.push_back(p);
  }
}

// The caller holds mu_ and passes a piece with bytes left, otherwise the inclusive end would lie
// before the offset. fetched restarts at zero so that the owner's speed covers this fetch alone.
Claim SegmentTable::claim_locked(size_t i, uint64_t worker, Claim::Kind kind) {
  Piece& p = pieces_[i];
  p.claimed = true;
  p.owner = worker;
  p.fetch_started = SteadyClock::now();
  p.last_write = p.fetch_started;
  p.fetched = 0;
  return Claim{i, p.plan_index, p.next_offset, p.limit - 1, p.consecutive_429, kind, 0};
}

std::optional<Claim> SegmentTable::claim(uint64_t worker) {
  std::lock_guard lock(mu_);
  std::optional<size_t> chosen;
  for (size_t i = 0; i < pieces_.size(); i++) {
    Piece& p = pieces_[i];
    if (p.claimed || p.done) continue;
    if (p.next_offset >= p.limit) {  // finished by the bytes already written
      p.done = true;
      changed_.notify_all();
      continue;
    }
    // A worker's own piece is the one whose index equals its number; it wins at once, wherever it
    // lies in the file.
    if (i == worker) {
      chosen = i;
      break;
    }
    if (!chosen || p.next_offset < pieces_[*chosen].next_offset) chosen = i;
  }
  if (!chosen) return std::nullopt;
  return claim_locked(*chosen, worker, *chosen == worker ? Claim::Kind::Own : Claim::Kind::Reallocated);
}

std::optional<Claim> SegmentTable::split_for(uint64_t worker, double worker_rate, const SplitRules& rules) {
  std::lock_guard lock(mu_);
  // Choice and cut share one lock, so the owner cannot reserve bytes past the cut in between.
  auto point = choose_split(pieces_, worker_rate, SteadyClock::now(), rules);
  if (!point) return std::nullopt;
  Piece& victim = pieces_[point->piece];
  Piece tail;
  tail.plan_index = victim.plan_index;
  tail.first = point->at;
  tail.next_offset = point->at;
  tail.limit = victim.limit;
  // The owner is not interrupted: its next reserve() is trimmed to this lower limit, or returns 0.
  victim.limit = point->at;
  const uint64_t from = victim.owner;
  pieces_.push_back(tail);
  Claim c = claim_locked(pieces_.size() - 1, worker, Claim::Kind::Split);
  c.split_from = from;
  return c;
}

std::optional<Claim> SegmentTable::continue_stream(uint64_t worker, uint64_t stream_pos) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < pieces_.size(); i++) {
    Piece& p = pieces_[i];
    if (stream_pos < p.first || stream_pos >= p.limit) continue;
    if (p.claimed || p.done || p.next_offset >= p.limit) return std::nullopt;
    return claim_locked(i, worker, Claim::Kind::Reallocated);
  }
  return std::nullopt;
}

uint64_t SegmentTable::reserve(size_t piece, uint64_t pos, uint64_t len) {
  std::lock_guard lock(mu_);
  Piece& p = pieces_[piece];
  if (pos >= p.limit) return 0;
  uint64_t take = std::min(len, p.limit - pos);
  // Moving next_offset before the write keeps a split from cutting into bytes in flight. With
  // limit 1000, pos 900 and len 300, take is 100 and next_offset becomes 1000.
  p.next_offset = pos + take;
  p.fetched += take;
  p.last_write = SteadyClock::now();
  return take;
}

void SegmentTable::unreserve(size_t piece, uint64_t pos) {
  std::lock_guard lock(mu_);
  Piece& p = pieces_[piece];
  if (pos < p.next_offset) {
    // The min keeps the unsigned count from wrapping below zero.
    p.fetched -= std::min(p.fetched, p.next_offset - pos);
    p.next_offset = pos;
  }
}

uint64_t SegmentTable::limit_of(size_t piece) {
  std::lock_guard lock(mu_);
  return pieces_[piece].limit;
}

bool SegmentTable::release(size_t piece, uint64_t pos, std::optional<uint64_t> consecutive_429) {
  bool done;
  {
    std::lock_guard lock(mu_);
    Piece& p = pieces_[piece];
    // The position never moves back here; giving bytes back is the job of unreserve().
    p.next_offset = std::max(p.next_offset, pos);
    p.claimed = false;
    if (consecutive_429) p.consecutive_429 = *consecutive_429;
    if (p.next_offset >= p.limit) p.done = true;
    done = p.done;
  }
  changed_.notify_all();
  return done;
}

bool SegmentTable::all_done() {
  std::lock_guard lock(mu_);
  for (const auto& p : pieces_)
    if (!p.done) return false;
  return true;
}

bool SegmentTable::any_claimable() {
  std::lock_guard lock(mu_);
  for (const auto& p : pieces_)
    if (!p.claimed && !p.done) return true;
  return false;
}

void SegmentTable::wait_for_change(std::chrono::milliseconds wait, const std::atomic<bool>& cancel) {
  std::unique_lock lock(mu_);
  // Setting cancel does not wake this wait by itself; it is seen at the next notification or when
  // the time runs out. A piece that becomes worth splitting sends no signal either, so callers
  // rely on the timeout to try again.
  changed_.wait_for(lock, wait, [&] {
    bool all_done = true;
    for (const auto& p : pieces_) {
      if (!p.claimed && !p.done) return true;
      all_done = all_done && p.done;
    }
    return all_done || cancel.load();
  });
}

void SegmentTable::notify() { changed_.notify_all(); }

}  // namespace brolt
