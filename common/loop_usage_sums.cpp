#include "common/loop_usage_sums.h"

#include "common/billing_cycle.h"

namespace brolt {
namespace {

int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

// The sum over the rows after `after_id` (the last one an answer read, or
// carried_below): a walk of the row ids from there, never of the time index
// (the unary plus keeps SQLite off it).
constexpr const char* kNewerSql =
    "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE id > ?1 AND +recorded_at >= ?2;";

}  // namespace

Result<int64_t> LoopUsageSums::plain_or_newer(Db& db, int64_t start, const UsageRowsMark& rows) {
  auto max_id = UsageRollup::read_max_id(db);
  if (!max_id) return fail(max_id.error());

  // The earlier answer still holds for the rows it read when they are all
  // still there, or retention took only rows before the period.
  bool reuse = answer_ && answer_->start == start;
  if (reuse) {
    auto held = UsageRollup::held_since(db, answer_->mark, rows, *max_id);
    if (!held) return fail(held.error());
    using What = UsageRollup::Held::What;
    // Retention's rows lie at or before the oldest row left.
    reuse = held->what == What::All || (held->what == What::FromOldest && held->oldest && *held->oldest < start);
  }

  int64_t sum = 0;
  if (reuse) {
    auto st = db.prepare(kNewerSql);
    if (!st) return fail(st.error());
    st->bind_all(std::max(answer_->mark.high_id, UsageRollup::floor_id(rows)), start);
    auto row = st->step();
    if (!row) return fail(row.error());
    sum = plus(answer_->sum, *row ? st->col_int64(0) : 0);
    last_source_ = Source::Newer;
  } else {
    auto st = db.prepare(kCycleUsageSql);
    if (!st) return fail(st.error());
    st->bind_all(start, rows.carried_below);
    auto row = st->step();
    if (!row) return fail(row.error());
    sum = *row ? st->col_int64(0) : 0;
    last_source_ = Source::Plain;
  }

  auto mark = UsageRollup::read_mark(db, rows, max_id->value_or(0));
  if (!mark) return fail(mark.error());
  answer_ = Answer{start, sum, std::move(*mark)};
  return sum;
}

Result<uint64_t> LoopUsageSums::since(Db& db, int64_t start) {
  ReadSnapshot snapshot(db);
  auto rows = read_usage_rows_mark(db);
  if (!rows) return fail(rows.error());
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
    auto sum = plain_or_newer(db, start, *rows);
    if (!sum) return fail(sum.error());
    total = *sum;
  }
  auto more = uncarried_since(db, start);
  if (!more) return fail(more.error());
  return add_saturating(total < 0 ? uint64_t{0} : static_cast<uint64_t>(total), more->total());
}

Result<bool> LoopUsageSums::build_step(Db& db, int64_t max_rows) {
  if (built_) return false;
  ReadSnapshot snapshot(db);
  auto whole = rollup_.refresh_step(db, max_rows);
  if (!whole) return fail(whole.error());
  // Read up to the last row: whole once it holds as many rows as the table.
  if (*whole)
    if (auto every = UsageRollup::check_every_row(db, rollup_.mark(), rollup_.row_count()); !every)
      return fail(every.error());
  built_ = *whole;
  if (built_) answer_.reset();
  return !built_;
}

}  // namespace brolt
