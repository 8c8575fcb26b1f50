#include "desktop/core/downloader/fetch_judge.h"

#include <algorithm>

namespace brolt {

Verdict judge_fetch(const FetchResult& r, const JudgeContext& ctx) {
  Verdict v;
  const bool stuck = ctx.since_progress >= ctx.give_up_after;
  auto retry = [&](WorkerLine line, bool to_errors, std::chrono::milliseconds pause) {
    v.line = line;
    v.to_errors = to_errors;
    v.pause = pause;
    v.give_up = stuck;
    return v;
  };
  // Any answer in 200-299 ends a run of 429s on the piece.
  if (r.status >= 200 && r.status <= 299) v.consecutive_429 = 0;

  switch (r.end) {
    case FetchEnd::Cancelled: v.next = NextStep::Leave; return v;
    case FetchEnd::RequestError: return retry(WorkerLine::RequestError, true, ctx.retry_pause);
    case FetchEnd::HttpStatus:
      if (r.status == 429) {
        const uint64_t count = ctx.consecutive_429 + 1;
        v.consecutive_429 = count;
        retry(WorkerLine::RateLimited, true, ctx.backoff_429_step * static_cast<int>(std::min<uint64_t>(count, 4)));
        // A mirror that caps connections: one worker fewer, never the last.
        if (count >= 2) v.next = NextStep::LeaveUnlessLast;
        return v;
      }
      // Worker 0 carries on alone when the server refuses extra connections.
      if ((r.status == 401 || r.status == 403 || r.status == 404) && ctx.worker != 0) {
        v.line = WorkerLine::RefusedExit;
        v.next = NextStep::Leave;
        return v;
      }
      return retry(WorkerLine::ReturnedStatus, true, ctx.retry_pause);
    case FetchEnd::RangeIgnored:
      v.line = WorkerLine::RangeIgnoredExit;
      v.next = NextStep::Leave;
      return v;
    case FetchEnd::WrongRange: return retry(WorkerLine::WrongRange, true, ctx.retry_pause);
    // A short pause, so a full disk is not hammered.
    case FetchEnd::WriteError: return retry(WorkerLine::WriteError, true, ctx.write_retry_pause);
    // A broken body is picked up again at once where it stopped.
    case FetchEnd::ReadError: return retry(WorkerLine::ReadError, true, std::chrono::milliseconds(0));
    case FetchEnd::Finished:
      // An answer that keeps ending without a byte counts as no progress.
      v.give_up = !r.wrote && stuck;
      return v;
  }
  return v;
}

}  // namespace brolt
