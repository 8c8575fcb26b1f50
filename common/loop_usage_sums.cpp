#include "common/loop_usage_sums.h"

#include "common/billing_cycle.h"

namespace brolt {
namespace {

int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

// The sum over the rows after `after_id`: a walk of the row ids from there,
// never of the time index (the unary plus keeps SQLite off it).
constexpr const char* kNewerSql =
    "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE id > ?1 AND +recorded_at >= ?2;";

}  // namespace

Result<int64_t> LoopUsageSums::plain_or_newer(Db& db, int64_t start) {
  auto edges = UsageRollup::read_edges(db);
  if (!edges) return fail(edges.error());

  // The earlier answer still holds for the rows it read when the table is the
  // same one (its last row unchanged) and none of its period's rows went.
  bool reuse = answer_ && answer_->start == start && edges->max_id.value_or(0) >= answer_->mark.high_id;
  if (reuse && answer_->mark.high_id != 0) {
    auto row = UsageRollup::read_row(db, answer_->mark.high_id);
    if (!row) return fail(row.error());
    reuse = *row == answer_->mark.last_row;
  }
  if (reuse) {
    auto lost = UsageRollup::lost_since(db, answer_->mark, *edges);
    if (!lost) return fail(lost.error());
    // Retention's rows lie at or before the oldest row left.
    using Lost = UsageRollup::Lost;
    reuse = *lost == Lost::None || (*lost == Lost::Oldest && edges->oldest && *edges->oldest < start);
  }

  int64_t sum = 0;
  if (reuse) {
    auto st = db.prepare(kNewerSql);
    if (!st) return fail(st.error());
    st->bind_all(answer_->mark.high_id, start);
    auto row = st->step();
    if (!row) return fail(row.error());
    sum = plus(answer_->sum, *row ? st->col_int64(0) : 0);
    last_source_ = Source::Newer;
  } else {
    auto st = db.prepare(kCycleUsageSql);
    if (!st) return fail(st.error());
    st->bind(1, start);
    auto row = st->step();
    if (!row) return fail(row.error());
    sum = *row ? st->col_int64(0) : 0;
    last_source_ = Source::Plain;
  }

  auto mark = UsageRollup::read_mark(db, *edges, edges->max_id.value_or(0));
  if (!mark) return fail(mark.error());
  answer_ = Answer{start, sum, std::move(*mark)};
  return sum;
}

Result<uint64_t> LoopUsageSums::since(Db& db, int64_t start) {
  ReadSnapshot snapshot(db);
  int64_t total = 0;
  bool answered = false;
  if (built_) {
    auto whole = rollup_.refresh_step(db, refresh_limit_);
    if (!whole) return fail(whole.error());
    built_ = *whole;
    if (built_) {
      auto sums = rollup_.since(db, start);
      if (!sums) return fail(sums.error());
      total = plus(sums->sent, sums->received);
      last_source_ = Source::Rollup;
      answered = true;
    }
  }
  if (!answered) {
    auto sum = plain_or_newer(db, start);
    if (!sum) return fail(sum.error());
    total = *sum;
  }
  const uint64_t kept = total < 0 ? uint64_t{0} : static_cast<uint64_t>(total);
  const uint64_t more = not_yet_in_ ? not_yet_in_(start) : 0;
  return kept + more < kept ? UINT64_MAX : kept + more;
}

Result<bool> LoopUsageSums::build_step(Db& db, int64_t max_rows) {
  if (built_) return false;
  ReadSnapshot snapshot(db);
  auto whole = rollup_.refresh_step(db, max_rows);
  if (!whole) return fail(whole.error());
  // Read up to the last row: whole once it holds as many rows as the table.
  if (*whole)
    if (auto every = UsageRollup::check_every_row(db, rollup_.row_count()); !every) return fail(every.error());
  built_ = *whole;
  if (built_) answer_.reset();
  return !built_;
}

}  // namespace brolt
