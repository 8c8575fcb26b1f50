/*
 * Reads ping samples, speed tests and daily traffic from usage.db and turns them into the lists
 * the pages show. The read_ functions open a read-only connection, work out the limit or time
 * window and hand over to the query_ functions, which run on a connection the caller already has.
 * Both sample histories take a read snapshot first and answer an error while their table is still
 * being restored. SQLite lets a column hold a value of another type than declared, so rows are
 * checked value by value and unusable ones are skipped.
 */
#include "desktop/core/usage/usage_histories.h"

#include <algorithm>
#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "common/byte_units.h"
#include "common/usage_counting.h"
#include "desktop/core/usage/usage_db_access.h"

namespace brolt {
namespace {

// Tells the type SQLite stored for this value in the current row, not the column's declared type.
// It has to be asked before a col_ getter converts the value.
bool is_integer(const Stmt& st, int i) { return sqlite3_column_type(st.raw(), i) == SQLITE_INTEGER; }

bool is_number(const Stmt& st, int i) {
  int t = sqlite3_column_type(st.raw(), i);
  return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

// A negative count would wrap to a huge number in the cast: -1 would become 18446744073709551615.
uint64_t raised_to_zero(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// No database yet (a fresh install) holds nothing recorded. A file that is
// there but cannot be opened (refused, unreadable) is a failure: an empty
// list would tell the pages that nothing was ever measured.
template <class Row>
Result<std::vector<Row>> nothing_recorded_or(const std::string& error) {
  // Looked at after the open has failed. A dangling link at the path counts as existing, so it
  // gives the error and not an empty list.
  if (!usage_db_exists()) return std::vector<Row>{};
  return fail(error);
}

}  // namespace

// A request of 0 gives 5 rows and one of 1000 gives 200.
uint32_t latency_row_limit(std::optional<uint32_t> limit) {
  if (!limit) return 40;
  return std::clamp<uint32_t>(*limit, 5, 200);
}

uint32_t speed_row_limit(std::optional<uint32_t> limit) {
  if (!limit) return 20;
  return std::clamp<uint32_t>(*limit, 1, 100);
}

// 0.125 becomes 12.5, rounds to 13 and comes back as 0.13.
double round_mbps(double v) { return std::round(v * 100.0) / 100.0; }

// Takes the newest rows and then turns them round, since ascending order with a LIMIT would pick
// the oldest ones. A row skipped for its types has already used a place in the LIMIT, so the list
// can be shorter than row_limit.
Result<std::vector<PingSample>> query_latency_history(Db& db, uint32_t row_limit) {
  bool has_vpn = false;
  // A table without the is_vpn column would make a statement naming it fail to prepare, so the
  // columns are listed first and a constant 0 stands in when it is missing. Column 1 of table_info
  // is the column's name.
  if (auto probe = db.prepare("PRAGMA table_info(ping_samples);")) {
    for (;;) {
      auto row = probe->step();
      if (!row) return fail("Query error: " + row.error());
      if (!*row) break;
      if (probe->col_text(1) == "is_vpn") has_vpn = true;
    }
  }
  auto st = db.prepare(has_vpn ? "SELECT id, ping_ms, jitter_ms, recorded_at, COALESCE(is_vpn, 0) FROM ping_samples "
                                 "ORDER BY recorded_at DESC LIMIT ?1;"
                               : "SELECT id, ping_ms, jitter_ms, recorded_at, 0 FROM ping_samples "
                                 "ORDER BY recorded_at DESC LIMIT ?1;");
  if (!st) return fail("Prepare failed: " + st.error());
  st->bind(1, static_cast<int64_t>(row_limit));
  std::vector<PingSample> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Query error: " + row.error());
    if (!*row) break;
    if (!is_integer(*st, 0) || !is_integer(*st, 1) || !is_integer(*st, 2) || !is_integer(*st, 3)) continue;
    PingSample s;
    s.id = st->col_int64(0);
    s.ping_ms = raised_to_zero(st->col_int64(1));
    s.jitter_ms = raised_to_zero(st->col_int64(2));
    s.recorded_at = st->col_int64(3);
    // A flag that is not an integer reads as false and does not cost the sample.
    s.is_vpn = is_integer(*st, 4) && st->col_int64(4) != 0;
    out.push_back(std::move(s));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Keeps the newest-first order of the statement. As with the latency samples, a skipped row still
// counts towards row_limit.
Result<std::vector<SpeedTestRecord>> query_speed_test_history(Db& db, uint32_t row_limit) {
  auto st = db.prepare(
      "SELECT id, download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at, "
      "COALESCE(source, 'auto-app') FROM speed_test_results ORDER BY recorded_at DESC LIMIT ?1;");
  if (!st) return fail("Prepare failed: " + st.error());
  st->bind(1, static_cast<int64_t>(row_limit));
  std::vector<SpeedTestRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Query error: " + row.error());
    if (!*row) break;
    // A missing upload figure is accepted and shown as 0.0, while any other value that is not a
    // number drops the row.
    bool upload_null = st->col_null(2);
    if (!is_integer(*st, 0) || !is_number(*st, 1) || !(upload_null || is_number(*st, 2)) || !is_integer(*st, 3) ||
        !is_integer(*st, 4) || sqlite3_column_type(st->raw(), 5) != SQLITE_TEXT || !is_integer(*st, 6))
      continue;
    SpeedTestRecord r;
    r.id = st->col_int64(0);
    r.download_mbps = round_mbps(st->col_double(1));
    r.upload_mbps = upload_null ? 0.0 : round_mbps(st->col_double(2));
    r.ping_ms = raised_to_zero(st->col_int64(3));
    r.jitter_ms = raised_to_zero(st->col_int64(4));
    r.throttle_status = st->col_text(5);
    r.recorded_at = st->col_int64(6);
    // A NULL source has already become 'auto-app' in the statement; a value that is not text
    // leaves the field unset.
    if (sqlite3_column_type(st->raw(), 7) == SQLITE_TEXT) r.source = st->col_text(7);
    out.push_back(std::move(r));
  }
  return out;
}

// The map is ordered by day number, so the list comes out oldest first. Day 0 is 1970-01-01 and
// day 19723 is 2024-01-01. The range check comes before the conversion and keeps the year at four
// digits.
std::vector<DailyUsage> daily_usage_list(const std::map<int64_t, uint64_t>& days) {
  // 0000-01-01 and 9999-12-31.
  constexpr int64_t kFirstDay = -719'528, kLastDay = 2'932'896;
  std::vector<DailyUsage> out;
  out.reserve(days.size());
  for (const auto& [day, bytes] : days) {
    if (day < kFirstDay || day > kLastDay) continue;
    const date::year_month_day ymd{date::sys_days{date::days{day}}};
    out.push_back(DailyUsage{fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())),
                             bytes});
  }
  return out;
}

// The day is rounded down, also before 1970: for recorded_at -1 the inner remainder is 86399, so
// the day is -86400 / 86400 = -1, where plain division would give 0. The plus in +id keeps SQLite
// from using the id for the lookup, leaving the recorded_at condition to choose the index.
Result<std::vector<DailyUsage>> query_daily_usage_rollup(Db& db, int64_t since) {
  // The mark, the grouped rows and the uncarried days come from separate statements; without one
  // snapshot a write between them could make a row count twice or not at all.
  ReadSnapshot snapshot(db);
  auto mark = read_usage_rows_mark(db);
  if (!mark) return fail("Failed to query daily rollup: " + mark.error());
  // Grouping by the whole UTC day number gives the same days as formatting
  // every row, at half the cost.
  auto st = db.prepare(
      "SELECT d, SUM(b) AS total_bytes FROM ("
      "SELECT (recorded_at - ((recorded_at % 86400) + 86400) % 86400) / 86400 AS d, "
      "bytes_sent + bytes_received AS b FROM usage_events WHERE recorded_at >= ?1 AND (?2 IS NULL OR +id > ?2)) "
      "GROUP BY d;");
  if (!st) return fail("Failed to prepare daily rollup statement: " + st.error());
  // With no carried_below, ?2 is NULL and rows of every id are summed. Otherwise ids up to it are
  // left out here.
  st->bind_all(since, mark->carried_below);
  std::map<int64_t, uint64_t> days;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("Failed to query daily rollup: " + row.error());
    if (!*row) break;
    if (!is_integer(*st, 0) || !is_integer(*st, 1)) continue;
    days[st->col_int64(0)] = raised_to_zero(st->col_int64(1));
  }
  auto more = uncarried_days_since(db, since);
  if (!more) return fail("Failed to query daily rollup: " + more.error());
  // A day found in just one of the two sources starts from zero in the other.
  for (const auto& [day, bytes] : *more) days[day] = add_saturating(days[day], bytes);
  return daily_usage_list(days);
}

// Looks for carried_from first, because a statement on a missing table would fail to prepare, and
// no such table simply means nothing is being restored.
Result<bool> history_being_restored(Db& db, std::string_view table) {
  auto there = db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'carried_from';");
  if (!there) return fail(there.error());
  if (*there == 0) return false;
  auto st = db.prepare("SELECT EXISTS (SELECT 1 FROM carried_from WHERE table_name = ?1 AND done = 0);");
  if (!st) return fail(st.error());
  st->bind(1, table);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->col_int64(0) != 0;
}

Result<std::vector<PingSample>> read_latency_history(std::optional<uint32_t> limit) {
  auto db = open_usage_db_readonly();
  if (!db) return nothing_recorded_or<PingSample>(db.error());
  // Taken before the restoring check, so rows cannot start or finish being carried in between the
  // check and the list.
  ReadSnapshot snapshot(*db);
  auto restoring = history_being_restored(*db, "ping_samples");
  if (!restoring) return fail("Query error: " + restoring.error());
  if (*restoring) return fail(kHistoryRestoringMessage);
  return query_latency_history(*db, latency_row_limit(limit));
}

Result<std::vector<SpeedTestRecord>> read_speed_test_history(std::optional<uint32_t> limit) {
  auto db = open_usage_db_readonly();
  if (!db) return nothing_recorded_or<SpeedTestRecord>(db.error());
  ReadSnapshot snapshot(*db);
  auto restoring = history_being_restored(*db, "speed_test_results");
  if (!restoring) return fail("Query error: " + restoring.error());
  if (*restoring) return fail(kHistoryRestoringMessage);
  return query_speed_test_history(*db, speed_row_limit(limit));
}

// The window runs back from the present second, not from midnight, so its first day is usually
// partial. At 1700000000 with 7 days, since is 1699395200 and the list can span 8 UTC dates.
Result<std::vector<DailyUsage>> read_daily_usage_rollup(int64_t now_unix, std::optional<uint32_t> days_back) {
  auto db = open_usage_db_readonly();
  if (!db) return fail(db.error());
  int64_t days = days_back ? std::max<int64_t>(*days_back, 1) : 7;
  int64_t since = (now_unix < 0 ? 0 : now_unix) - days * 86400;
  return query_daily_usage_rollup(*db, since);
}

}  // namespace brolt
