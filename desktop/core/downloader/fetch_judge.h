// What a segment worker does after one ranged GET: a pure function from
// what happened to the next step, so every retry rule sits in one table.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brolt {

// How one fetch of a piece ended.
enum class FetchEnd {
  Finished,      // the body ended (or the piece's tail was taken by another worker)
  Cancelled,     // the user cancelled
  RequestError,  // no answer: connection, time-out, TLS, redirect check
  HttpStatus,    // an answer outside 200-299
  RangeIgnored,  // a whole-file answer to a ranged request, on a worker other than 0
  WrongRange,    // a 2xx answer for other bytes or another file
  WriteError,    // the file refused a write
  ReadError,     // the body broke off
};

struct FetchResult {
  FetchEnd end = FetchEnd::Finished;
  long status = 0;     // the answer's status when one came
  std::string detail;  // the error text, or what was wrong with the answer
  size_t piece = 0;
  uint64_t plan_index = 0;
  uint64_t pos = 0;  // the next byte of the piece still to fetch
  bool wrote = false;
};

// The log line a verdict asks for (the texts are the worker's).
enum class WorkerLine {
  None,
  RequestError,  // "Segment s request error: ..."
  RateLimited,   // "⚠️ HTTP 429 Rate Limited on Segment #s (consecutive: c) ..."
  RefusedExit,   // "HTTP 403 Forbidden — exiting to allow single connection fallback"
  RangeIgnoredExit,
  ReturnedStatus,  // "Segment s returned HTTP ..."
  WrongRange,
  WriteError,
  ReadError,
};

enum class NextStep {
  Claim,            // go on with the next claim
  Leave,            // the worker ends
  LeaveUnlessLast,  // the worker ends when another one keeps running, else goes on
};

struct Verdict {
  WorkerLine line = WorkerLine::None;
  bool to_errors = false;                   // the line also goes to the download's error list
  std::optional<uint64_t> consecutive_429;  // the piece's new count of 429 answers in a row
  std::chrono::milliseconds pause{0};       // before the next step
  NextStep next = NextStep::Claim;
  bool give_up = false;  // nothing written for too long: the worker ends after this
};

struct JudgeContext {
  uint64_t worker = 0;
  uint64_t consecutive_429 = 0;                 // the piece's count before this fetch
  std::chrono::milliseconds since_progress{0};  // since this worker last wrote a byte
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds backoff_429_step{500};
  std::chrono::milliseconds write_retry_pause{200};
  std::chrono::milliseconds give_up_after{120000};
};

Verdict judge_fetch(const FetchResult& result, const JudgeContext& ctx);

}  // namespace brolt
