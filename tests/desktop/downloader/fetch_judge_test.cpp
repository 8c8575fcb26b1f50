/*
 * Feeds judge_fetch one finished fetch per table row and checks the whole verdict: the line to
 * report, the error flag, the new 429 count, the pause, the next step and whether to give up. No
 * network or clock is involved, because elapsed time enters as a plain number in the context. A
 * row therefore fixes both the fetch result and the worker's situation, and the rows stay
 * independent of each other.
 */
#include <gtest/gtest.h>

#include "desktop/core/downloader/fetch_judge.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

TEST(FetchJudge, EveryOutcomeToItsNextStep) {
  JudgeContext base;
  // This pause and the 429 step are equal, so a first 429 waits as long as an ordinary retry; the
  // rows with a count of 2 and 6 are the ones that show the growth.
  base.retry_pause = 500ms;
  base.backoff_429_step = 500ms;
  base.write_retry_pause = 200ms;
  base.give_up_after = 120s;
  struct Row {
    const char* name;
    FetchEnd end;
    long status;
    uint64_t worker;
    uint64_t consecutive_429;
    bool wrote;
    // The limit is inclusive: a request error after exactly 120s gives up, while one after 1s does
    // not.
    std::chrono::milliseconds since_progress;
    // expected
    WorkerLine line;
    bool to_errors;
    // Zero and nullopt differ: a fetch that got an answer with data resets the count to 0, while
    // the 500 row enters with 1 and expects nullopt, not a reset.
    std::optional<uint64_t> count;
    // For a 429 this is the step times the new count, up to a ceiling: 1 gives 500ms, 2 gives
    // 1000ms, and 6 gives 2000ms instead of 3000ms.
    std::chrono::milliseconds pause;
    NextStep next;
    bool give_up;
  } rows[] = {
      {"range done", FetchEnd::Finished, 206, 1, 1, true, 0ms, WorkerLine::None, false, 0, 0ms, NextStep::Claim, false},
      {"empty answers for too long", FetchEnd::Finished, 206, 1, 0, false, 121s, WorkerLine::None, false, 0, 0ms,
       NextStep::Claim, true},
      {"cancelled", FetchEnd::Cancelled, 206, 0, 0, true, 0ms, WorkerLine::None, false, 0, 0ms, NextStep::Leave, false},
      {"no answer", FetchEnd::RequestError, 0, 0, 0, false, 1s, WorkerLine::RequestError, true, std::nullopt, 500ms,
       NextStep::Claim, false},
      {"no answer for too long", FetchEnd::RequestError, 0, 0, 0, false, 120s, WorkerLine::RequestError, true,
       std::nullopt, 500ms, NextStep::Claim, true},
      {"first 429", FetchEnd::HttpStatus, 429, 2, 0, false, 0ms, WorkerLine::RateLimited, true, 1, 500ms,
       NextStep::Claim, false},
      {"second 429 in a row", FetchEnd::HttpStatus, 429, 2, 1, false, 0ms, WorkerLine::RateLimited, true, 2, 1000ms,
       NextStep::LeaveUnlessLast, false},
      {"sixth 429: the wait stops growing", FetchEnd::HttpStatus, 429, 0, 5, false, 0ms, WorkerLine::RateLimited, true,
       6, 2000ms, NextStep::LeaveUnlessLast, false},
      {"403 to an extra connection", FetchEnd::HttpStatus, 403, 3, 0, false, 0ms, WorkerLine::RefusedExit, false,
       std::nullopt, 0ms, NextStep::Leave, false},
      {"401 to an extra connection", FetchEnd::HttpStatus, 401, 1, 0, false, 0ms, WorkerLine::RefusedExit, false,
       std::nullopt, 0ms, NextStep::Leave, false},
      {"404 to worker 0 is retried", FetchEnd::HttpStatus, 404, 0, 0, false, 0ms, WorkerLine::ReturnedStatus, true,
       std::nullopt, 500ms, NextStep::Claim, false},
      {"500", FetchEnd::HttpStatus, 500, 2, 1, false, 0ms, WorkerLine::ReturnedStatus, true, std::nullopt, 500ms,
       NextStep::Claim, false},
      {"whole file to an extra connection", FetchEnd::RangeIgnored, 200, 1, 1, false, 0ms, WorkerLine::RangeIgnoredExit,
       false, 0, 0ms, NextStep::Leave, false},
      {"bytes of another range", FetchEnd::WrongRange, 206, 1, 0, false, 0ms, WorkerLine::WrongRange, true, 0, 500ms,
       NextStep::Claim, false},
      {"disk refused a write", FetchEnd::WriteError, 206, 1, 0, true, 0ms, WorkerLine::WriteError, true, 0, 200ms,
       NextStep::Claim, false},
      {"body broke off: on at once", FetchEnd::ReadError, 206, 1, 0, true, 0ms, WorkerLine::ReadError, true, 0, 0ms,
       NextStep::Claim, false},
  };
  for (const auto& row : rows) {
    FetchResult r;
    r.end = row.end;
    r.status = row.status;
    r.wrote = row.wrote;
    // Starting from a new copy of base keeps one row's worker, count and elapsed time out of the
    // next.
    JudgeContext ctx = base;
    ctx.worker = row.worker;
    ctx.consecutive_429 = row.consecutive_429;
    ctx.since_progress = row.since_progress;
    Verdict v = judge_fetch(r, ctx);
    EXPECT_EQ(v.line, row.line) << row.name;
    EXPECT_EQ(v.to_errors, row.to_errors) << row.name;
    EXPECT_EQ(v.consecutive_429, row.count) << row.name;
    EXPECT_EQ(v.pause, row.pause) << row.name;
    EXPECT_EQ(v.next, row.next) << row.name;
    EXPECT_EQ(v.give_up, row.give_up) << row.name;
  }
}

}  // namespace
}  // namespace brolt
