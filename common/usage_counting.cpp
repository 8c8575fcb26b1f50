#include "common/usage_counting.h"

#include <limits>
#include <random>

namespace brolt {
namespace {

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t plus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

void add_to(UncarriedSums::Bucket& b, int64_t sent, int64_t received, int64_t at, bool fresh) {
  b.sent = plus(b.sent, sent);
  b.received = plus(b.received, received);
  b.last_at = fresh ? at : std::max(b.last_at, at);
}

// A new epoch: never 0 (a file without the mark), never one a reader saw
// for another state of this file.
int64_t new_epoch() {
  std::random_device rd;
  const uint64_t v = (uint64_t{rd()} << 32 | rd()) & uint64_t{std::numeric_limits<int64_t>::max()};
  return v == 0 ? 1 : static_cast<int64_t>(v);
}

Status set_mark(Db& db, std::optional<int64_t> carried_below) {
  if (auto st = db.exec(kUsageRowsMarkSql); !st) return st;
  auto st = db.prepare(
      "INSERT INTO usage_rows_mark (id, epoch, carried_below) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET epoch = excluded.epoch, carried_below = excluded.carried_below;");
  if (!st) return fail(st.error());
  st->bind_all(new_epoch(), carried_below);
  return st->run();
}

}  // namespace

void UncarriedSums::add(const std::string& process_name, int64_t sent, int64_t received, int64_t recorded_at) {
  {
    auto [it, fresh] = minutes_.try_emplace(floor_div(recorded_at, 60));
    add_to(it->second, sent, received, recorded_at, fresh);
  }
  auto [it, fresh] = hours_.try_emplace({floor_div(recorded_at, 3600), process_name});
  add_to(it->second, sent, received, recorded_at, fresh);
}

Result<UsageRowsMark> read_usage_rows_mark(Db& db) {
  auto exists = db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'usage_rows_mark';");
  if (!exists) return fail(exists.error());
  UsageRowsMark mark;
  if (*exists == 0) return mark;
  auto st = db.prepare("SELECT epoch, carried_below FROM usage_rows_mark WHERE id = 1;");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return mark;
  mark.epoch = st->col_integer(0).value_or(0);
  mark.carried_below = st->col_integer(1);
  return mark;
}

Status begin_carried_rows(Db& db, int64_t carried_below, const UncarriedSums& sums) {
  if (auto st = db.exec(kUncarriedMinutesSql); !st) return st;
  if (auto st = db.exec(kUncarriedHoursSql); !st) return st;
  auto minutes = db.prepare(
      "INSERT INTO uncarried_usage_minutes (minute, bytes_sent, bytes_received, last_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (minute) DO UPDATE SET bytes_sent = excluded.bytes_sent + bytes_sent, "
      "bytes_received = excluded.bytes_received + bytes_received, last_at = MAX(last_at, excluded.last_at);");
  if (!minutes) return fail(minutes.error());
  for (const auto& [minute, b] : sums.minutes()) {
    minutes->bind_all(minute, b.sent, b.received, b.last_at);
    if (auto st = minutes->run(); !st) return st;
    minutes->reset();
  }
  auto hours = db.prepare(
      "INSERT INTO uncarried_usage_hours (hour, process_name, bytes_sent, bytes_received, last_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (hour, process_name) DO UPDATE SET "
      "bytes_sent = excluded.bytes_sent + bytes_sent, bytes_received = excluded.bytes_received + bytes_received, "
      "last_at = MAX(last_at, excluded.last_at);");
  if (!hours) return fail(hours.error());
  for (const auto& [key, b] : sums.hours()) {
    hours->bind_all(key.first, key.second, b.sent, b.received, b.last_at);
    if (auto st = hours->run(); !st) return st;
    hours->reset();
  }
  return set_mark(db, carried_below);
}

Status end_carried_rows(Db& db) {
  for (const char* sql :
       {"DROP TABLE IF EXISTS uncarried_usage_minutes;", "DROP TABLE IF EXISTS uncarried_usage_hours;"})
    if (auto st = db.exec(sql); !st) return st;
  return set_mark(db, std::nullopt);
}

}  // namespace brolt
