#include "common/pruned_usage.h"

#include <optional>

#include "common/byte_units.h"

namespace brolt {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

uint64_t minus_floor_0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void add_to(PrunedBytes& to, const PrunedBytes& b) {
  to.sent = add_saturating(to.sent, b.sent);
  to.received = add_saturating(to.received, b.received);
}

// Which of the two tables the file holds.
struct Tables {
  bool days = false;
  bool hours = false;
};

Result<Tables> tables_of(Db& db) {
  auto st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('pruned_usage_days', 'pruned_usage_hours');");
  if (!st) return fail(st.error());
  Tables t;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string name = st->col_text(0);
    (name == "pruned_usage_days" ? t.days : t.hours) = true;
  }
  return t;
}

// One bucket as read: (bucket, process_name, bytes_sent, bytes_received,
// last_at). Anyone in the users' group can write these tables: a name that
// is no text or a time that is no integer is skipped.
struct Bucket {
  int64_t number = 0;
  std::string process_name;
  PrunedBytes bytes;
  int64_t last_at = 0;
};

template <class Each>
Status each_bucket(Stmt& st, Each each) {
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) return {};
    if (sqlite3_column_type(st.raw(), 1) != SQLITE_TEXT || sqlite3_column_type(st.raw(), 4) != SQLITE_INTEGER) continue;
    each(Bucket{st.col_int64(0), st.col_text(1),
                PrunedBytes{non_negative(st.col_int64(2)), non_negative(st.col_int64(3))}, st.col_int64(4)});
  }
}

}  // namespace

Result<std::map<std::string, PrunedBytes>> pruned_usage_since(Db& db, int64_t start) {
  std::map<std::string, PrunedBytes> out;
  auto tables = tables_of(db);
  if (!tables) return fail(tables.error());
  const int64_t day = floor_div(start, kDay);

  // The day `start` falls on, per program: its day row, when a row of it is
  // inside, and its hours, all of them and those with a row inside.
  struct Edge {
    std::optional<PrunedBytes> day;
    PrunedBytes hours;
    PrunedBytes hours_inside;
  };
  std::map<std::string, Edge> edge;

  if (tables->days) {
    // A day's latest row is on that day: the key's range finds them.
    auto st = db.prepare(
        "SELECT day, process_name, bytes_sent, bytes_received, last_at FROM pruned_usage_days "
        "WHERE day >= ?1 AND last_at >= ?2;");
    if (!st) return fail(st.error());
    st->bind_all(day, start);
    auto read = each_bucket(*st, [&](const Bucket& b) {
      if (b.number == day)
        edge[b.process_name].day = b.bytes;
      else
        add_to(out[b.process_name], b.bytes);
    });
    if (!read) return fail(read.error());
  }
  if (tables->hours) {
    auto st = db.prepare(
        "SELECT hour, process_name, bytes_sent, bytes_received, last_at FROM pruned_usage_hours "
        "WHERE hour >= ?1 AND hour < ?2;");
    if (!st) return fail(st.error());
    st->bind_all(day * (kDay / kHour), (day + 1) * (kDay / kHour));
    auto read = each_bucket(*st, [&](const Bucket& b) {
      Edge& e = edge[b.process_name];
      add_to(e.hours, b.bytes);
      if (b.last_at >= start) add_to(e.hours_inside, b.bytes);
    });
    if (!read) return fail(read.error());
  }

  for (const auto& [name, e] : edge) {
    PrunedBytes counted = e.hours_inside;
    // What the day holds beyond its hours was deleted by the day only.
    if (e.day)
      add_to(counted, {minus_floor_0(e.day->sent, e.hours.sent), minus_floor_0(e.day->received, e.hours.received)});
    if (counted != PrunedBytes{}) add_to(out[name], counted);
  }
  return out;
}

Result<uint64_t> pruned_bytes_since(Db& db, int64_t start) {
  auto by_program = pruned_usage_since(db, start);
  if (!by_program) return fail(by_program.error());
  uint64_t total = 0;
  for (const auto& [name, b] : *by_program) total = add_saturating(total, add_saturating(b.sent, b.received));
  return total;
}

}  // namespace brolt
