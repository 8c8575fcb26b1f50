#include "desktop/core/usage/usage_rollup.h"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>

namespace brolt {
namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

void UsageRollup::clear() {
  high_id_ = 0;
  oldest_.reset();
  minutes_.clear();
  hours_.clear();
}

void UsageRollup::add(const std::string& process, int64_t sent, int64_t received, int64_t at) {
  MinuteSums& m = minutes_[floor_div(at, kMinute)];
  m.sent += sent;
  m.received += received;
  m.rows++;
  Sums& h = hours_[floor_div(at, kHour)][process];
  h.sent += sent;
  h.received += received;
  if (!oldest_ || at < *oldest_) oldest_ = at;
}

Status UsageRollup::rebuild_hour(Db& db, int64_t hour) {
  const int64_t from = hour * kHour;
  minutes_.erase(minutes_.lower_bound(floor_div(from, kMinute)),
                 minutes_.lower_bound(floor_div(from + kHour, kMinute)));
  hours_.erase(hour);
  auto st = db.prepare(
      "SELECT process_name, bytes_sent, bytes_received, recorded_at FROM usage_events "
      "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND id <= ?3;");
  if (!st) return fail(st.error());
  st->bind_all(from, from + kHour, high_id_);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    add(st->col_text(0), st->col_int64(1), st->col_int64(2), st->col_int64(3));
  }
  return {};
}

Status UsageRollup::fold_new_rows(Db& db) {
  auto st = db.prepare(
      "SELECT id, process_name, bytes_sent, bytes_received, recorded_at FROM usage_events WHERE id > ?1 ORDER BY id;");
  if (!st) return fail(st.error());
  st->bind(1, high_id_);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    add(st->col_text(1), st->col_int64(2), st->col_int64(3), st->col_int64(4));
    high_id_ = st->col_int64(0);
  }
  return {};
}

Status UsageRollup::refresh(Db& db) {
  auto run = [&]() -> Status {
    // Two statements: SQLite answers a lone MIN or MAX from an index edge,
    // but a pair of them by walking the table.
    auto edge = [&](const char* sql) -> Result<std::optional<int64_t>> {
      auto st = db.prepare(sql);
      if (!st) return fail(st.error());
      auto row = st->step();
      if (!row) return fail(row.error());
      return *row ? st->col_opt_int64(0) : std::nullopt;
    };
    auto max_id_r = edge("SELECT MAX(id) FROM usage_events;");
    if (!max_id_r) return fail(max_id_r.error());
    auto oldest_r = edge("SELECT MIN(recorded_at) FROM usage_events;");
    if (!oldest_r) return fail(oldest_r.error());
    std::optional<int64_t> max_id = *max_id_r;
    std::optional<int64_t> oldest = *oldest_r;
    // A table that lost its newest rows was replaced: start over.
    if (!max_id || *max_id < high_id_) clear();
    if (!max_id) return {};
    // Retention removes the oldest rows; the hour now holding the oldest row
    // may have lost part of its rows, every hour before it all of them.
    if (oldest_ && oldest && *oldest > *oldest_) {
      int64_t hour = floor_div(*oldest, kHour);
      minutes_.erase(minutes_.begin(), minutes_.lower_bound(floor_div(hour * kHour, kMinute)));
      hours_.erase(hours_.begin(), hours_.lower_bound(hour));
      oldest_.reset();
      if (auto st = rebuild_hour(db, hour); !st) return st;
      if (!minutes_.empty()) oldest_ = oldest;
    }
    return fold_new_rows(db);
  };
  auto st = run();
  if (!st) clear();
  return st;
}

Result<ProfileUsage> UsageRollup::since(Db& db, int64_t start) {
  int64_t first_whole = floor_div(start, kMinute);
  Sums sum;
  if (first_whole * kMinute != start) {
    // The rest of the minute that holds `start` comes from the table.
    auto st = db.prepare(
        "SELECT COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
        "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND id <= ?3;");
    if (!st) return fail(st.error());
    first_whole++;
    st->bind_all(start, first_whole * kMinute, high_id_);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (*row) sum = {st->col_int64(0), st->col_int64(1)};
  }
  for (auto it = minutes_.lower_bound(first_whole); it != minutes_.end(); ++it) {
    sum.sent += it->second.sent;
    sum.received += it->second.received;
  }
  return ProfileUsage{non_negative(sum.sent), non_negative(sum.received)};
}

int64_t UsageRollup::row_count() const {
  int64_t rows = 0;
  for (const auto& [minute, s] : minutes_) rows += s.rows;
  return rows;
}

uint64_t UsageRollup::lifetime() const {
  int64_t total = 0;
  for (const auto& [minute, s] : minutes_) total += s.sent + s.received;
  return non_negative(total);
}

Result<std::vector<ProcessUsage>> UsageRollup::top_since(Db& db, int64_t start, size_t limit) {
  std::unordered_map<std::string, Sums> by_name;
  int64_t first_whole = floor_div(start, kHour);
  if (first_whole * kHour != start) {
    auto st = db.prepare(
        "SELECT process_name, COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
        "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND id <= ?3 GROUP BY process_name;");
    if (!st) return fail(st.error());
    first_whole++;
    st->bind_all(start, first_whole * kHour, high_id_);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      Sums& s = by_name[st->col_text(0)];
      s.sent += st->col_int64(1);
      s.received += st->col_int64(2);
    }
  }
  for (auto it = hours_.lower_bound(first_whole); it != hours_.end(); ++it) {
    for (const auto& [name, s] : it->second) {
      Sums& t = by_name[name];
      t.sent += s.sent;
      t.received += s.received;
    }
  }
  std::vector<ProcessUsage> out;
  out.reserve(by_name.size());
  for (const auto& [name, s] : by_name)
    out.push_back(
        ProcessUsage{name, non_negative(s.sent), non_negative(s.received), non_negative(s.sent + s.received), 0});
  auto larger = [](const ProcessUsage& a, const ProcessUsage& b) {
    if (a.total_bytes != b.total_bytes) return a.total_bytes > b.total_bytes;
    return a.process_name < b.process_name;
  };
  if (out.size() > limit) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), larger);
    out.resize(limit);
  } else {
    std::sort(out.begin(), out.end(), larger);
  }
  return out;
}

Result<std::vector<DailyUsage>> UsageRollup::daily_since(Db& db, int64_t since) {
  constexpr int64_t kDay = 86400;
  std::map<int64_t, int64_t> days;
  int64_t first_whole = floor_div(since, kMinute);
  if (first_whole * kMinute != since) {
    auto st = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events "
        "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND id <= ?3;");
    if (!st) return fail("Failed to prepare daily rollup statement: " + st.error());
    first_whole++;
    st->bind_all(since, first_whole * kMinute, high_id_);
    auto row = st->step();
    if (!row) return fail("Failed to query daily rollup: " + row.error());
    if (*row && st->col_int64(0) > 0) days[floor_div(since, kDay)] += st->col_int64(1);
  }
  for (auto it = minutes_.lower_bound(first_whole); it != minutes_.end(); ++it)
    days[floor_div(it->first * kMinute, kDay)] += it->second.sent + it->second.received;
  std::vector<DailyUsage> out;
  out.reserve(days.size());
  for (const auto& [day, total] : days) {
    date::year_month_day ymd{date::sys_days{date::days{day}}};
    out.push_back(DailyUsage{fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
                             non_negative(total)});
  }
  return out;
}

UsageRollup& shared_usage_rollup() {
  static UsageRollup rollup;
  return rollup;
}

std::mutex& shared_usage_rollup_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace brolt

#include "desktop/core/usage/usage_db_access.h"

namespace brolt {

UsageTotals usage_totals_from_db(NetworkUsageSource& system, const UsageClockPoints& at, uint64_t starting_used_bytes,
                                 const std::optional<std::string>& timeframe) {
  auto db = open_usage_db_readonly();
  if (!db) return collect_usage_totals(nullptr, system, at, starting_used_bytes, timeframe);
  std::lock_guard lock(shared_usage_rollup_mutex());
  // One snapshot for the refresh and every answer of this call.
  bool in_tx = db->exec("BEGIN").has_value();
  UsageRollup& rollup = shared_usage_rollup();
  UsageTotals totals;
  if (in_tx && rollup.refresh(*db)) {
    RollupUsageSums sums(rollup, *db);
    totals = collect_usage_totals(&sums, system, at, starting_used_bytes, timeframe);
  } else {
    SqlUsageSums sums(*db);
    totals = collect_usage_totals(&sums, system, at, starting_used_bytes, timeframe);
  }
  if (in_tx) (void)db->exec("COMMIT");
  return totals;
}

}  // namespace brolt

namespace brolt {

Result<int64_t> usage_row_count_from(Db& db) {
  std::lock_guard lock(shared_usage_rollup_mutex());
  bool in_tx = db.exec("BEGIN").has_value();
  Result<int64_t> out = in_tx && shared_usage_rollup().refresh(db)
                            ? Result<int64_t>(shared_usage_rollup().row_count())
                            : db.query_int64("SELECT COUNT(*) FROM usage_events;");
  if (in_tx) (void)db.exec("COMMIT");
  return out;
}

void prime_usage_rollup() {
  auto db = open_usage_db_readonly();
  if (!db) return;
  std::lock_guard lock(shared_usage_rollup_mutex());
  if (!db->exec("BEGIN")) return;
  (void)shared_usage_rollup().refresh(*db);
  (void)db->exec("COMMIT");
}

Result<std::vector<DailyUsage>> daily_usage_from_db(int64_t now_unix, std::optional<uint32_t> days_back) {
  auto db = open_usage_db_readonly();
  if (!db) return fail(db.error());
  int64_t days = days_back ? std::max<int64_t>(*days_back, 1) : 7;
  int64_t since = (now_unix < 0 ? 0 : now_unix) - days * 86400;
  std::lock_guard lock(shared_usage_rollup_mutex());
  bool in_tx = db->exec("BEGIN").has_value();
  UsageRollup& rollup = shared_usage_rollup();
  Result<std::vector<DailyUsage>> out =
      in_tx && rollup.refresh(*db) ? rollup.daily_since(*db, since) : query_daily_usage_rollup(*db, since);
  if (in_tx) (void)db->exec("COMMIT");
  return out;
}

}  // namespace brolt
