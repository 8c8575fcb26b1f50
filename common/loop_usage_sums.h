// The service loop's sums of usage_events for its quota checks. A roll-up
// (usage_rollup.h) answers them without reading the cycle's rows, but
// building it reads every row: that is done in bounded steps between the
// loop's timers. Until it is whole a sum is the plain indexed statement, and
// a later sum from the same start adds only the rows written since.
#pragma once

#include <cstdint>
#include <optional>

#include "common/sqlite.h"
#include "common/usage_rollup.h"

namespace brolt {

class LoopUsageSums {
 public:
  // `refresh_limit`: how many new rows `since` reads into a whole roll-up at
  // most; past that (a table rewritten behind the loop's back) the roll-up
  // is built again in steps.
  explicit LoopUsageSums(int64_t refresh_limit = 2'000'000) : refresh_limit_(refresh_limit) {}

  // Bytes sent plus received of the rows with recorded_at >= start that
  // every figure counts (a negative sum counts as 0), and what a carrying
  // has still to bring in from `start` on (usage_counting.h), in one read
  // snapshot of `db`.
  Result<uint64_t> since(Db& db, int64_t start);

  // One step of the build, reading at most `max_rows` rows in a read
  // snapshot of its own: true while more steps are needed.
  Result<bool> build_step(Db& db, int64_t max_rows);
  bool built() const { return built_; }
  // Forgets every answer and the roll-up: the database was replaced.
  void clear() {
    rollup_.clear();
    built_ = false;
    answer_.reset();
    last_source_ = Source::Plain;
  }
  const UsageRollup& rollup() const { return rollup_; }

  // What `since` read last: the plain statement, the rows added to an
  // earlier answer, or the roll-up.
  enum class Source { Plain, Newer, Rollup };
  Source last_source() const { return last_source_; }
  // Where the plain statement behind the last answer began: it read the rows
  // recorded from then on through the time index. None before one ran, or
  // once the roll-up answers.
  std::optional<int64_t> summed_from() const { return answer_ ? std::optional(answer_->start) : std::nullopt; }

 private:
  // The last plain answer, and where the table stood when it was taken.
  struct Answer {
    int64_t start = 0;
    int64_t sum = 0;
    UsageRollup::Mark mark;
  };
  Result<int64_t> plain_or_newer(Db& db, int64_t start, const UsageRowsMark& rows);

  int64_t refresh_limit_;
  UsageRollup rollup_{UsageRollup::Detail::Totals};
  bool built_ = false;
  std::optional<Answer> answer_;
  Source last_source_ = Source::Plain;
};

}  // namespace brolt
