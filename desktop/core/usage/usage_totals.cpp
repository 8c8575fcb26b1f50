/*
 * Works out the bytes used in each period and the programs that used most, from the database's
 * sums and from the system's own figures. collect_usage_totals first fills the figures from a
 * UsageSums, adding what retention deleted, then lets the system's figures replace them period by
 * period, and only then derives all time and the list of programs, which depend on the final
 * values. SqlUsageSums answers those sums by statements, joining the rows of usage_events with
 * amounts still to be carried. Byte counts are added saturating, and a negative number from the
 * database counts as 0.
 */
#include "desktop/core/usage/usage_totals.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/byte_units.h"
#include "common/usage_counting.h"

namespace brolt {
namespace {

// A plain cast would turn -1 into the largest uint64_t and swamp every sum it enters.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Rows of (process_name, sent, received[, total]); a name that is no text
// is no program's. Without a total column, the two added.
Result<std::vector<ProcessUsage>> process_rows(Stmt& st) {
  // Lets one reader serve both the four-column statement of top_since and the three-column one
  // over pruned_usage.
  const bool with_total = sqlite3_column_count(st.raw()) > 3;
  std::vector<ProcessUsage> out;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Asked before col_text, since reading a column as text can convert it and leave its type
    // undefined.
    if (sqlite3_column_type(st.raw(), 0) != SQLITE_TEXT) continue;
    ProcessUsage p;
    p.process_name = st.col_text(0);
    p.bytes_sent = non_negative(st.col_int64(1));
    p.bytes_received = non_negative(st.col_int64(2));
    p.total_bytes = with_total ? non_negative(st.col_int64(3)) : add_saturating(p.bytes_sent, p.bytes_received);
    out.push_back(std::move(p));
  }
  return out;
}

// Two lists of programs as one, largest first, at most `limit`.
std::vector<ProcessUsage> merged_usage(std::vector<ProcessUsage> rows, const std::vector<ProcessUsage>& more,
                                       size_t limit = kTopProcessLimit) {
  // Holds positions, not pointers, because push_back below may move the rows. With rows a 10, b 5
  // and more b 7, c 1 the result is b 12, a 10, c 1; a limit of 2 then drops c.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < rows.size(); i++) at.emplace(rows[i].process_name, i);
  for (const auto& p : more) {
    // rows.size() is the place the new row is about to take, so a name that comes twice in `more`
    // is added to its first entry.
    auto [it, added] = at.emplace(p.process_name, rows.size());
    if (added) {
      rows.push_back(p);
      continue;
    }
    ProcessUsage& q = rows[it->second];
    q.bytes_sent = add_saturating(q.bytes_sent, p.bytes_sent);
    q.bytes_received = add_saturating(q.bytes_received, p.bytes_received);
    q.total_bytes = add_saturating(q.total_bytes, p.total_bytes);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProcessUsage& a, const ProcessUsage& b) { return a.total_bytes > b.total_bytes; });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace

// The comparison is exact and case-sensitive; no timeframe, an empty one or an unknown word gives
// the cycle.
UsagePeriod listing_period(const std::optional<std::string>& timeframe) {
  if (!timeframe) return UsagePeriod::Cycle;
  const std::string& t = *timeframe;
  if (t == "daily") return UsagePeriod::Today;
  if (t == "weekly") return UsagePeriod::Weekly;
  if (t == "30d" || t == "monthly_30d") return UsagePeriod::ThirtyDays;
  if (t == "yearly") return UsagePeriod::Yearly;
  if (t == "all" || t == "all-time" || t == "all_time" || t == "lifetime") return UsagePeriod::Lifetime;
  return UsagePeriod::Cycle;
}

double share_percent(uint64_t total, uint64_t reference) {
  if (reference == 0) return 0.0;
  // Rounded to one decimal: 1 of 3 gives 333.3, rounded to 333, then 33.3. Nothing caps the
  // result, so a total above its reference gives more than 100.
  return std::round(static_cast<double>(total) / static_cast<double>(reference) * 1000.0) / 10.0;
}

std::vector<ProcessUsage> merge_attributed_usage(const std::vector<AttributedUsage>& entries) {
  std::map<std::string, ProcessUsage> by_name;
  for (const auto& e : entries) {
    if (e.attribution_id.empty()) continue;
    std::string key = e.attribution_id;
    size_t cut = key.find_last_of("\\/");
    // Keeps what follows the last separator of either kind, so "a/app" and "b\app" are added up as
    // "app". An id that ends in a separator is kept whole, as the cut would leave an empty name.
    if (cut != std::string::npos && cut + 1 < key.size()) key = key.substr(cut + 1);
    auto& p = by_name[key];
    p.process_name = key;
    p.bytes_sent = add_saturating(p.bytes_sent, e.bytes_sent);
    p.bytes_received = add_saturating(p.bytes_received, e.bytes_received);
  }
  std::vector<ProcessUsage> out;
  for (auto& [name, p] : by_name) {
    p.total_bytes = add_saturating(p.bytes_sent, p.bytes_received);
    if (p.total_bytes != 0) out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ProcessUsage& a, const ProcessUsage& b) { return a.total_bytes > b.total_bytes; });
  if (out.size() > kTopProcessLimit) out.resize(kTopProcessLimit);
  uint64_t reference = 0;
  // Summed after the list is cut, so the shares are of the programs listed and not of the period:
  // totals of 300 and 100 give 75 and 25.
  for (const auto& p : out) reference = add_saturating(reference, p.total_bytes);
  for (auto& p : out) p.percentage_of_today = share_percent(p.total_bytes, reference);
  return out;
}

// Gives the id up to which the statements leave rows out: with 500, row 500 is skipped and row 501
// is counted; nullopt skips none. The mark is read once and kept, so one object uses the same
// boundary throughout and does not see a later change of it. A failed read is not kept, and the
// next call tries again.
Result<std::optional<int64_t>> SqlUsageSums::counted_above() {
  if (!mark_) {
    auto mark = read_usage_rows_mark(db_);
    if (!mark) return fail(mark.error());
    mark_ = *mark;
  }
  return mark_->carried_below;
}

Result<ProfileUsage> SqlUsageSums::since(int64_t start) {
  auto above = counted_above();
  if (!above) return fail(above.error());
  // SUM over no rows is NULL, hence COALESCE. The plus before id keeps that term from being used
  // for an index search, which leaves the choice of rows to recorded_at.
  auto st = db_.prepare(
      "SELECT COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
      "WHERE recorded_at >= ?1 AND (?2 IS NULL OR +id > ?2);");
  if (!st) return fail(st.error());
  st->bind_all(start, *above);
  auto row = st->step();
  if (!row) return fail(row.error());
  ProfileUsage u;
  if (*row) u = ProfileUsage{non_negative(st->col_int64(0)), non_negative(st->col_int64(1))};
  // Amounts not yet carried are no part of the rows selected above, so they are added here;
  // leaving them out would make the figure drop while a carrying is under way.
  auto more = uncarried_since(db_, start);
  if (!more) return fail(more.error());
  return ProfileUsage{add_saturating(u.bytes_sent, more->sent), add_saturating(u.bytes_received, more->received)};
}

Result<uint64_t> SqlUsageSums::lifetime() {
  auto above = counted_above();
  if (!above) return fail(above.error());
  // If the sum overflows, SQLite's integer SUM fails the step, and the caller gets an error
  // instead of a wrapped figure.
  auto st = db_.prepare(
      "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events WHERE ?1 IS NULL OR id > ?1;");
  if (!st) return fail(st.error());
  st->bind(1, *above);
  auto row = st->step();
  if (!row) return fail(row.error());
  const uint64_t kept = *row ? non_negative(st->col_int64(0)) : 0;
  auto more = uncarried_since(db_, std::nullopt);
  if (!more) return fail(more.error());
  return add_saturating(kept, more->total());
}

Result<std::vector<ProcessUsage>> SqlUsageSums::top_since(int64_t start, size_t limit) {
  auto above = counted_above();
  if (!above) return fail(above.error());
  // Read before the statement because whether it is empty decides the limit bound below.
  auto more = uncarried_programs_since(db_, start);
  if (!more) return fail(more.error());
  // The unary plus keeps SQLite 3.40 from walking the whole table through the
  // process_name index; the rows are the same. With rows still to carry,
  // every program's rows are read before the largest are taken.
  auto st = db_.prepare(
      "SELECT process_name, COALESCE(SUM(bytes_sent), 0) AS sent, COALESCE(SUM(bytes_received), 0) AS recv, "
      "COALESCE(SUM(bytes_sent + bytes_received), 0) AS total FROM usage_events WHERE recorded_at >= ?1 "
      "AND (?3 IS NULL OR +id > ?3) GROUP BY +process_name ORDER BY total DESC LIMIT ?2;");
  if (!st) return fail(st.error());
  // A LIMIT of -1 means none. With limit 1, kept rows a 10 and b 9 and 5 more for b, b leads with
  // 14; cutting in SQL would have dropped its 9. A limit of SIZE_MAX also becomes -1 in the cast.
  st->bind_all(start, more->empty() ? static_cast<int64_t>(limit) : int64_t{-1}, *above);
  auto rows = process_rows(*st);
  if (!rows || more->empty()) return rows;
  std::vector<ProcessUsage> carried;
  for (const auto& [name, b] : *more) carried.push_back(ProcessUsage{name, b.sent, b.received, b.total(), 0});
  return merged_usage(std::move(*rows), carried, limit);
}

Result<std::vector<ProcessUsage>> pruned_usage_of(Db& db) {
  // Preparing a statement over a table that does not exist fails, so its absence is looked up
  // first and answered with an empty list.
  auto there = db.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'pruned_usage';");
  if (!there) return fail(there.error());
  if (*there == 0) return std::vector<ProcessUsage>();
  auto st = db.prepare("SELECT process_name, bytes_sent, bytes_received FROM pruned_usage;");
  if (!st) return fail(st.error());
  return process_rows(*st);
}

// `sums` may be null: the database's part is then 0 and the list can come only from the system.
// With sums, the first failed read ends the whole answer, so no half-filled totals are returned.
Result<UsageTotals> collect_usage_totals(UsageSums* sums, NetworkUsageSource& system, const UsageClockPoints& at,
                                         const CycleCount& cycle, const std::optional<std::string>& timeframe) {
  const int64_t now = at.now;
  // The rolling periods count back from this second, while today and the cycle start at the points
  // the caller worked out.
  const int64_t weekly_start = now - kWeekSeconds;
  const int64_t days30_start = now - kThirtyDaysSeconds;
  const int64_t yearly_start = now - kYearSeconds;

  UsageTotals t;
  uint64_t cycle_sum = 0;
  uint64_t lifetime_sum = 0;
  std::vector<ProcessUsage> pruned;
  // What retention deleted from each start on, read once per start.
  std::map<int64_t, std::map<std::string, PrunedBytes>> deleted;
  // Called only when there are sums. The pointer it returns stays good as further starts are
  // added, because a std::map does not move its entries.
  auto deleted_since = [&](int64_t start) -> Result<const std::map<std::string, PrunedBytes>*> {
    auto it = deleted.find(start);
    if (it == deleted.end()) {
      auto read = sums->pruned_since(start);
      if (!read) return fail(read.error());
      it = deleted.emplace(start, std::move(*read)).first;
    }
    return &it->second;
  };
  if (sums) {
    auto failed = [](const std::string& error) { return fail(std::string(kUsageTotalsFailure) + error); };
    // What was measured from a start on: the rows kept, and what retention
    // deleted of them, so that no deletion lowers a figure (the cycle's as
    // cycle_used_bytes counts it).
    auto measured = [&](int64_t start) -> Result<ProfileUsage> {
      // With 1000 bytes measured, the figure is 1000 before a deletion of 300 and 700 + 300 after
      // it.
      auto kept = sums->since(start);
      if (!kept) return fail(kept.error());
      auto gone = deleted_since(start);
      if (!gone) return fail(gone.error());
      ProfileUsage u = *kept;
      for (const auto& [name, b] : **gone) {
        u.bytes_sent = add_saturating(u.bytes_sent, b.sent);
        u.bytes_received = add_saturating(u.bytes_received, b.received);
      }
      return u;
    };
    auto today = measured(at.today_start);
    if (!today) return failed(today.error());
    t.today_sent = today->bytes_sent;
    t.today_received = today->bytes_received;
    t.today_bytes = add_saturating(today->bytes_sent, today->bytes_received);
    // The cycle goes into a sum of its own, as its added amount is put on top only after this
    // block.
    for (auto [start, into] : {std::pair{weekly_start, &t.weekly_bytes}, std::pair{days30_start, &t.monthly_30d_bytes},
                               std::pair{yearly_start, &t.yearly_bytes}, std::pair{cycle.rows_from, &cycle_sum}}) {
      auto r = measured(start);
      if (!r) return failed(r.error());
      *into = add_saturating(r->bytes_sent, r->bytes_received);
    }
    auto lifetime = sums->lifetime();
    if (!lifetime) return failed(lifetime.error());
    auto gone = sums->pruned();
    if (!gone) return failed(gone.error());
    pruned = std::move(*gone);
    lifetime_sum = *lifetime;
    // All time takes everything ever deleted, by program, and not the amounts from some start on.
    for (const auto& p : pruned) lifetime_sum = add_saturating(lifetime_sum, p.total_bytes);
  }
  // Outside the block above, so the added amount counts even when there are no sums.
  t.cycle_bytes = add_saturating(cycle_sum, cycle.added);

  // The system's own figures win wherever it reports any traffic.
  auto system_total = [&](int64_t start) -> std::optional<ProfileUsage> {
    // A failed call and a report of no traffic are treated alike: the database's figure stands and
    // no error is passed on.
    auto r = system.profile_usage(start, now);
    if (!r || add_saturating(r->bytes_sent, r->bytes_received) == 0) return std::nullopt;
    return *r;
  };
  // Each period is asked and replaced by itself, so one answer can mix figures of both sources.
  if (auto u = system_total(at.today_start)) {
    t.today_sent = u->bytes_sent;
    t.today_received = u->bytes_received;
    t.today_bytes = add_saturating(u->bytes_sent, u->bytes_received);
  }
  if (auto u = system_total(weekly_start)) t.weekly_bytes = add_saturating(u->bytes_sent, u->bytes_received);
  if (auto u = system_total(days30_start)) t.monthly_30d_bytes = add_saturating(u->bytes_sent, u->bytes_received);
  if (auto u = system_total(yearly_start)) t.yearly_bytes = add_saturating(u->bytes_sent, u->bytes_received);
  // This overwrites the cycle's figure, so the added amount is put on again: 100 from rows with 50
  // added stood at 150, and a system figure of 120 makes it 170.
  if (auto u = system_total(cycle.rows_from))
    t.cycle_bytes = add_saturating(add_saturating(u->bytes_sent, u->bytes_received), cycle.added);

  // What this machine measured, as the rolling periods are. The cycle's
  // entered amount stays out: it counts only until the renewal, and all
  // time would fall there.
  t.lifetime_bytes = std::max({lifetime_sum, t.monthly_30d_bytes, t.yearly_bytes});

  // The cycle's values are the starting point, and the Cycle case below leaves them as they are.
  int64_t list_start = at.cycle_start;
  uint64_t reference = t.cycle_bytes;
  const UsagePeriod period = listing_period(timeframe);
  switch (period) {
    case UsagePeriod::Today:
      list_start = at.today_start;
      reference = t.today_bytes;
      break;
    case UsagePeriod::Weekly:
      list_start = weekly_start;
      reference = t.weekly_bytes;
      break;
    case UsagePeriod::ThirtyDays:
      list_start = days30_start;
      reference = t.monthly_30d_bytes;
      break;
    case UsagePeriod::Yearly:
      list_start = yearly_start;
      reference = t.yearly_bytes;
      break;
    case UsagePeriod::Lifetime:
      list_start = 0;
      reference = t.lifetime_bytes;
      break;
    case UsagePeriod::Cycle: break;
  }

  // The system's list is preferred and brings its own shares; if the call fails or names no
  // program with traffic, the list stays empty and the database is asked.
  if (auto apps = system.attributed_usage(list_start, now)) { t.top_processes = merge_attributed_usage(*apps); }
  if (t.top_processes.empty() && sums) {
    // Each program's rows with what retention deleted of them in the period
    // (all of it for all time), so every program's rows are read before the
    // largest are taken.
    std::vector<ProcessUsage> gone;
    if (period == UsagePeriod::Lifetime) {
      // The last use of `pruned`, whose totals are already in lifetime_sum, so it can be moved
      // from.
      gone = std::move(pruned);
    } else {
      // For today and the rolling periods this start was read for the totals above, so it comes
      // from the map without another query.
      auto since = deleted_since(list_start);
      if (!since) return fail(std::string(kUsageTotalsFailure) + since.error());
      for (const auto& [name, b] : **since)
        gone.push_back(ProcessUsage{name, b.sent, b.received, add_saturating(b.sent, b.received), 0});
    }
    // SIZE_MAX asks for every program: one just below the cut by its kept rows may belong in the
    // list once its deleted bytes are added.
    auto rows = sums->top_since(list_start, gone.empty() ? kTopProcessLimit : SIZE_MAX);
    if (!rows) return fail(std::string(kUsageTotalsFailure) + rows.error());
    t.top_processes = std::move(*rows);
    // merged_usage sorts again and makes the cut to kTopProcessLimit that was put off above.
    if (!gone.empty()) t.top_processes = merged_usage(std::move(t.top_processes), gone);
    // The reference is the period's final total, possibly the system's, while these bytes are the
    // database's; the shares therefore need not add up to 100.
    for (auto& p : t.top_processes) p.percentage_of_today = share_percent(p.total_bytes, reference);
  }
  return t;
}

}  // namespace brolt
