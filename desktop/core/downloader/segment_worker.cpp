/*
 * Runs one download connection as a loop around the shared segment table. Each round claims a
 * piece, fetches it, has the outcome judged and carries out the verdict, which releases the piece
 * and then continues, pauses or leaves. Workers meet only through TransferShared: the table, the
 * logs, the cancel flag and the count of active workers. That count decides who may step aside, so
 * each worker must leave it exactly once, either in step_aside() or at the end of
 * run_segment_worker(). The planning helpers at the top produce the ranges the table starts from.
 */
#include "desktop/core/downloader/segment_worker.h"

#include <fmt/format.h>

#include <iostream>
#include <thread>

#include "common/http_client.h"
#include "desktop/core/downloader/fetch_judge.h"
#include "desktop/core/downloader/segment_fetch.h"

namespace brolt {

void TransferShared::log(const std::string& line, bool also_error) {
  std::cerr << line << std::endl;
  {
    // The two logs have separate locks that are not held together, so their order cannot deadlock.
    // Each drops its oldest lines beyond log_cap.
    std::lock_guard lock(log_mu);
    logs.push_back(line);
    while (logs.size() > tuning.log_cap) logs.pop_front();
  }
  if (also_error) {
    std::lock_guard lock(error_mu);
    errors.push_back(line);
    while (errors.size() > tuning.log_cap) errors.pop_front();
  }
}

void TransferShared::wake_supervisor() {
  {
    // Setting the flag under wake_mu means a waiter that checks woken under the same lock cannot
    // miss the change between its check and its sleep.
    std::lock_guard lock(wake_mu);
    woken = true;
  }
  wake_cv.notify_all();
}

std::vector<std::string> TransferShared::log_copy() {
  std::lock_guard lock(log_mu);
  return {logs.begin(), logs.end()};
}

std::vector<std::string> TransferShared::error_copy() {
  std::lock_guard lock(error_mu);
  return {errors.begin(), errors.end()};
}

// Without a wish the answer is 4; otherwise it is held within 1 to 8, so 0 becomes 1 and 20
// becomes 8.
uint64_t clamp_connections(std::optional<uint64_t> wanted) {
  if (!wanted) return 4;
  return std::clamp<uint64_t>(*wanted, 1, 8);
}

std::vector<DownloadSegment> plan_segments(uint64_t size, bool accepts_ranges, uint64_t connections) {
  std::vector<DownloadSegment> plan;
  if (size == 0) return plan;
  uint64_t n = (accepts_ranges && size >= 524288) ? std::max<uint64_t>(connections, 1) : 1;
  // Rounding up makes n chunks cover the whole file, with the last one shorter. For 1,000,000
  // bytes and n = 3 the chunk is 333,334, and the last range is 666668..999999, or 333,332 bytes.
  uint64_t chunk = (size + n - 1) / n;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t start = i * chunk;
    uint64_t end = std::min((i + 1) * chunk - 1, size - 1);
    // With very many connections the rounded-up chunks can cover the file early; indexes starting
    // past its end get no range.
    if (start >= size || end < start) continue;
    DownloadSegment s;
    s.index = i;
    s.start_byte = start;
    s.end_byte = end;
    s.total_bytes = end - start + 1;
    plan.push_back(s);
  }
  return plan;
}

namespace {

class Worker {
 public:
  Worker(TransferShared& t, uint64_t index) : t_(t), index_(index), fetcher_(t, index) {}

  // Only a fetcher that could not start yields an error here. Cancelling, running out of work and
  // giving up all return an empty Status, and giving up is reported through the error log instead.
  Status run() {
    if (auto error = fetcher_.start_error()) return fail(*error);
    last_progress_ = SteadyClock::now();
    while (!t_.cancel->load()) {
      auto claim = claim_work();
      if (!claim) {
        if (!wait_for_work()) return {};
        continue;
      }
      log_claim(*claim);
      FetchResult result = fetcher_.fetch(*claim);
      // This must come before context(), which measures the time since progress. A fetch that
      // wrote something thus restarts the give-up clock even if it ended in an error.
      if (result.wrote) last_progress_ = SteadyClock::now();
      if (!act(*claim, result, judge_fetch(result, context(*claim)))) return {};
    }
    return {};
  }

  // Whether this worker already left the count of running ones.
  bool counted_out() const { return counted_out_; }

 private:
  std::string prefix() const {
    double secs = std::chrono::duration<double>(SteadyClock::now() - t_.start).count();
    return fmt::format("[T+{:.2f}s] Worker #{}: ", secs, index_);
  }

  // Own range, else a free piece, else the tail of a slower worker's piece.
  std::optional<Claim> claim_work() {
    if (auto c = t_.table.claim(index_)) return c;
    // A split would need another ranged request, which this server answers with the whole file.
    if (t_.ranges_ignored.load()) return std::nullopt;  // one answer streams the whole file
    return t_.table.split_for(index_, fetcher_.rate(), t_.tuning.split);
  }

  // Nothing to claim: false when the worker should leave.
  bool wait_for_work() {
    if (t_.table.all_done()) return false;
    t_.table.wait_for_change(t_.tuning.idle_poll, *t_.cancel);
    // The table may have changed during the wait, so it is asked again. With work still claimed by
    // others and at least two workers active, this one stays, because a piece may be released or
    // become worth splitting.
    if (t_.table.all_done()) return false;
    // The last worker leaves only when nothing is left that it could take.
    if (!t_.table.any_claimable() && t_.active_workers.load() < 2) return false;
    last_progress_ = SteadyClock::now();  // waiting is not failing
    return true;
  }

  void log_claim(const Claim& c) {
    switch (c.kind) {
      case Claim::Kind::Own:
        t_.log(prefix() + fmt::format("Started Segment #{} (bytes {}..{})", c.plan_index, c.offset, c.end), false);
        break;
      case Claim::Kind::Reallocated:
        t_.log(prefix() + fmt::format("🔄 REALLOCATING Segment #{} (bytes {}..{}) after original worker yielded/failed",
                                      c.plan_index, c.offset, c.end),
               false);
        break;
      case Claim::Kind::Split:
        t_.log(prefix() + fmt::format("✂️ SPLITTING Segment #{} (bytes {}..{}) from slower Worker #{}",
                                      c.plan_index, c.offset, c.end, c.split_from),
               false);
        break;
    }
  }

  JudgeContext context(const Claim& c) const {
    JudgeContext ctx;
    ctx.worker = index_;
    ctx.consecutive_429 = c.consecutive_429;
    ctx.since_progress = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - last_progress_);
    ctx.retry_pause = t_.tuning.retry_pause;
    ctx.backoff_429_step = t_.tuning.backoff_429_step;
    ctx.write_retry_pause = t_.tuning.idle_poll;
    ctx.give_up_after = t_.tuning.give_up_after;
    return ctx;
  }

  std::string line_text(WorkerLine line, const FetchResult& r, uint64_t count) const {
    // Messages name the planned range, so a piece made by a split is logged under the segment it
    // was cut from.
    const uint64_t s = r.plan_index;
    switch (line) {
      case WorkerLine::None: return {};
      case WorkerLine::RequestError: return fmt::format("Segment {} request error: {}", s, r.detail);
      case WorkerLine::RateLimited:
        return fmt::format(
            "⚠️ HTTP 429 Rate Limited on Segment #{} (consecutive: {}) — releasing segment for reallocation", s,
            count);
      case WorkerLine::RefusedExit:
        return fmt::format("HTTP {} — exiting to allow single connection fallback", http_status_text(r.status));
      case WorkerLine::RangeIgnoredExit:
        return fmt::format("HTTP {} to a ranged request — exiting to allow single connection fallback",
                           http_status_text(r.status));
      case WorkerLine::ReturnedStatus: return fmt::format("Segment {} returned HTTP {}", s, http_status_text(r.status));
      case WorkerLine::WrongRange:
        return fmt::format("Segment {} returned HTTP {} with {}", s, http_status_text(r.status), r.detail);
      case WorkerLine::WriteError: return fmt::format("Write error segment {} at offset {}: {}", s, r.pos, r.detail);
      case WorkerLine::ReadError: return fmt::format("Read error segment {}: {}", s, r.detail);
    }
    return {};
  }

  // Carries the verdict out; false when the worker leaves.
  bool act(const Claim& claim, const FetchResult& r, const Verdict& v) {
    if (v.line != WorkerLine::None) {
      t_.log(prefix() + line_text(v.line, r, v.consecutive_429.value_or(0)), v.to_errors);
    }
    // The piece is released before any pause or exit, so another worker can take it while this one
    // sleeps. A given 429 count stays with the piece and reaches whoever claims it next.
    bool done = t_.table.release(r.piece, r.pos, v.consecutive_429);
    if (done && r.end == FetchEnd::Finished) {
      t_.log(prefix() + fmt::format("✓ Completed Segment #{} (offset reached {})", r.plan_index, r.pos), false);
      t_.wake_supervisor();
    }
    (void)claim;
    if (v.pause.count() > 0 && !t_.cancel->load()) std::this_thread::sleep_for(v.pause);
    if (v.next == NextStep::Leave) return false;
    // When step_aside() refuses because this is the last worker, control falls through to the
    // give-up check and the worker may carry on.
    if (v.next == NextStep::LeaveUnlessLast && step_aside()) {
      t_.log(
          prefix() + fmt::format("🛑 Concurrency cap: Worker #{} exiting to relieve mirror connection cap", index_),
          false);
      return false;
    }
    if (v.give_up) {
      t_.log(prefix() + fmt::format("Segment {} giving up after {}s without progress", r.plan_index,
                                    std::chrono::duration_cast<std::chrono::seconds>(t_.tuning.give_up_after).count()),
             true);
      return false;
    }
    return true;
  }

  // Leaves the count of running workers only when another one stays, so
  // workers backing off together never all go.
  bool step_aside() {
    uint64_t cur = t_.active_workers.load();
    // A failed exchange reloads cur, so the bound is tested again on each try. If two workers
    // arrive with the count at 2, one lowers it to 1 and leaves; the other then reads 1 and stays.
    while (cur >= 2) {
      if (t_.active_workers.compare_exchange_weak(cur, cur - 1)) {
        counted_out_ = true;
        return true;
      }
    }
    return false;
  }

  TransferShared& t_;
  const uint64_t index_;
  SegmentFetcher fetcher_;
  SteadyClock::time_point last_progress_;
  bool counted_out_ = false;
};

}  // namespace

// The caller must have counted this worker in active_workers beforehand, since the code here only
// lowers the count.
Status run_segment_worker(TransferShared& t, uint64_t index) {
  Status result;
  bool counted_out = false;
  {
    // The inner block destroys the worker and its fetcher before the supervisor is told that it
    // left.
    Worker w(t, index);
    result = w.run();
    counted_out = w.counted_out();
  }
  // A worker that stepped aside has already lowered the count, and doing it twice could wrap the
  // unsigned value. The count drops before the wake-ups so that woken threads see the new number.
  if (!counted_out) t.active_workers--;
  t.table.notify();
  t.wake_supervisor();
  return result;
}

}  // namespace brolt
