/*
 * Counts the bytes of usage rows that have not been carried over, and settles the difference when
 * the carrying ends. begin_carried_rows stores the sums per minute and per hour and program,
 * starts the carried count anew and then sets the mark; add_carried_rows adds to that count;
 * end_carried_rows passes on what the count does not cover, drops the three tables and clears
 * carried_below. In between, the uncarried readers total the stored sums, and they give zero or an
 * empty map when their table is absent. Begin and end both draw a new epoch, so a reader can tell
 * that the state has changed.
 */
#include "common/usage_counting.h"

#include <algorithm>
#include <limits>
#include <random>

#include "common/byte_units.h"
#include "common/usage_retention.h"

namespace brolt {
namespace {

// Division in C++ rounds toward zero, which would put times just before and just after 0 in one
// bucket. Taking 1 off when the signs differ and there is a remainder rounds down instead: -1 by
// 3600 gives -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Adds and stops at the limits of the type. A sum can overflow only when both values have the same
// sign, so the sign of a tells which limit was passed.
int64_t plus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

void add_to(UncarriedSums::Bucket& b, int64_t sent, int64_t received, int64_t at, bool fresh) {
  b.sent = plus(b.sent, sent);
  b.received = plus(b.received, received);
  // A fresh bucket takes the time as it is, so the value it was created with cannot win over a
  // time below 0.
  b.last_at = fresh ? at : std::max(b.last_at, at);
}

// A new epoch: never 0 (a file without the mark), never one a reader saw
// for another state of this file.
int64_t new_epoch() {
  std::random_device rd;
  // Two draws of 32 bits fill 64, and the mask clears the sign bit so the value fits a positive
  // int64_t.
  const uint64_t v = (uint64_t{rd()} << 32 | rd()) & uint64_t{std::numeric_limits<int64_t>::max()};
  return v == 0 ? 1 : static_cast<int64_t>(v);
}

// Writes row 1 of the mark with a new epoch at each call. An empty carried_below is stored as
// null, which read_carry_shortfall takes to mean that no carrying is under way.
Status set_mark(Db& db, std::optional<int64_t> carried_below) {
  if (auto st = db.exec(kUsageRowsMarkSql); !st) return st;
  auto st = db.prepare(
      "INSERT INTO usage_rows_mark (id, epoch, carried_below) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET epoch = excluded.epoch, carried_below = excluded.carried_below;");
  if (!st) return fail(st.error());
  st->bind_all(new_epoch(), carried_below);
  return st->run();
}

// The tables of a carrying are dropped when it ends, and preparing a statement on a missing table
// fails, so callers ask here first and treat absence as an ordinary case.
Result<bool> has_table(Db& db, const char* name) {
  auto st = db.prepare("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1;");
  if (!st) return fail(st.error());
  st->bind(1, name);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->col_int64(0) > 0;
}

// A TOTAL() of counts as a count: exact while the sum is below 2^53, which
// no real use reaches; beyond the largest value, that value.
uint64_t counted(double v) {
  // Written as a negated test so that NaN counts 0 as well.
  if (!(v > 0)) return 0;
  // As a double this literal is 2^64, the first value that does not fit. Converting it or anything
  // above would be undefined, so it is caught before the cast.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Bytes that are no integer, or below 0, count 0; TOTAL cannot overflow.
#define BROLT_BYTES(x) "TOTAL(CASE WHEN typeof(" x ") = 'integer' AND " x " > 0 THEN " x " END)"
// From ?2 on by last_at (a time that is no integer counts in none), or all
// of it when ?2 is null; ?1 is the first bucket, a range of the key.
#define BROLT_FROM(bucket) "WHERE " bucket " >= ?1 AND (?2 IS NULL OR (typeof(last_at) = 'integer' AND last_at >= ?2))"

// Per hour and program of the uncarried sums, what the carried count does
// not cover (below 0 too): hour, process_name, sent, received, last_at. A
// value that is no integer or below 0 counts 0 (either table's); an hour that
// is no integer or a missing name counts nowhere; a time that is no integer
// is taken as its integer part, as retention takes a row's.
#define BROLT_COUNT(x) "(CASE WHEN typeof(" x ") = 'integer' AND " x " > 0 THEN " x " ELSE 0 END)"
// The left join keeps sums that have no carried row. The joined columns are then null, count 0,
// and leave the whole sum as the shortfall. With 100 in the sums, a carried count of 70 gives 30
// and one of 120 gives -20.
#define BROLT_SHORTFALL \
  "SELECT u.hour AS hour, u.process_name AS process_name, " BROLT_COUNT("u.bytes_sent") " - " BROLT_COUNT(     \
      "c.bytes_sent") " AS sent, " BROLT_COUNT("u.bytes_received") " - " BROLT_COUNT("c.bytes_received")      \
      " AS received, CAST(u.last_at AS INTEGER) AS last_at FROM uncarried_usage_hours AS u "                   \
      "LEFT JOIN carried_usage_hours AS c ON c.hour = u.hour AND c.process_name = u.process_name "              \
      "WHERE typeof(u.hour) = 'integer' AND u.process_name IS NOT NULL"
// The carried count's hours and programs the sums lack (rows a member moved
// to another hour or name, or added), as a shortfall below 0.
#define BROLT_CARRIED_ONLY \
  "SELECT c.hour, c.process_name, 0 - " BROLT_COUNT("c.bytes_sent") ", 0 - " BROLT_COUNT(                     \
      "c.bytes_received") ", 0 FROM carried_usage_hours AS c WHERE typeof(c.hour) = 'integer' AND NOT EXISTS " \
                          "(SELECT 1 FROM uncarried_usage_hours AS u WHERE u.hour = c.hour AND u.process_name = "  \
                          "c.process_name)"

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;

// Gives the bucket that holds start, or the lowest key when there is no start so that none is cut
// off. For hours, a start of 7300 gives bucket 2, which covers 7200 to 10799; the query's last_at
// test then decides whether that bucket counts, and it counts whole or not at all.
int64_t first_bucket(std::optional<int64_t> start, int64_t length) {
  return start ? floor_div(*start, length) : std::numeric_limits<int64_t>::min();
}

Status add_carried(Db& db, const CarriedSums& carried) {
  // SQLite turns an integer sum that overflows into a float, and the readers count a value that is
  // no integer as 0. The cap at 9.2e18, just under the int64_t limit, and the cast back keep the
  // stored count an integer.
  auto st = db.prepare_cached(
      "INSERT INTO carried_usage_hours (hour, process_name, bytes_sent, bytes_received) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (hour, process_name) DO UPDATE SET "
      "bytes_sent = CAST(MIN(bytes_sent + excluded.bytes_sent, 9.2e18) AS INTEGER), "
      "bytes_received = CAST(MIN(bytes_received + excluded.bytes_received, 9.2e18) AS INTEGER);");
  if (!st) return fail(st.error());
  for (const auto& [key, b] : carried.hours()) {
    (*st)->bind_all(key.first, key.second, b.sent, b.received);
    if (auto ran = (*st)->run(); !ran) return ran;
    (*st)->reset();
  }
  return {};
}

}  // namespace

uint64_t CountedBytes::total() const { return add_saturating(sent, received); }

void CountedBytes::add(const CountedBytes& b) {
  sent = add_saturating(sent, b.sent);
  received = add_saturating(received, b.received);
}

Result<CountedBytes> uncarried_since(Db& db, std::optional<int64_t> start) {
  auto there = has_table(db, "uncarried_usage_minutes");
  if (!there) return fail(there.error());
  if (!*there) return CountedBytes{};
  auto st = db.prepare("SELECT " BROLT_BYTES("bytes_sent") ", " BROLT_BYTES(
      "bytes_received") " FROM uncarried_usage_minutes " BROLT_FROM("minute") ";");
  if (!st) return fail(st.error());
  // The first value narrows the scan by key and the second is the exact time limit, so both must
  // come from the same start.
  st->bind_all(first_bucket(start, kMinute), start);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return CountedBytes{};
  return CountedBytes{counted(st->col_double(0)), counted(st->col_double(1))};
}

Result<std::map<int64_t, uint64_t>> uncarried_days_since(Db& db, int64_t start) {
  std::map<int64_t, uint64_t> out;
  auto there = has_table(db, "uncarried_usage_minutes");
  if (!there) return fail(there.error());
  if (!*there) return out;
  // SQLite division also rounds toward zero, so 1 is taken off when the remainder is below 0:
  // minute -1 falls in day -1, and so does minute -1440, which has no remainder.
  auto st = db.prepare("SELECT minute / 1440 - (minute % 1440 < 0) AS d, " BROLT_BYTES("bytes_sent") ", " BROLT_BYTES(
      "bytes_received") " FROM uncarried_usage_minutes " BROLT_FROM("minute") " GROUP BY d;");
  if (!st) return fail(st.error());
  st->bind_all(floor_div(start, kMinute), start);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    const CountedBytes b{counted(st->col_double(1)), counted(st->col_double(2))};
    // Days whose bytes add up to 0 are left out, so a missing key means no counted use.
    if (b.total() != 0) out[st->col_int64(0)] = b.total();
  }
}

Result<std::map<std::string, CountedBytes>> uncarried_programs_since(Db& db, std::optional<int64_t> start) {
  std::map<std::string, CountedBytes> out;
  auto there = has_table(db, "uncarried_usage_hours");
  if (!there) return fail(there.error());
  if (!*there) return out;
  auto st = db.prepare("SELECT process_name, " BROLT_BYTES("bytes_sent") ", " BROLT_BYTES(
      "bytes_received") " FROM uncarried_usage_hours " BROLT_FROM("hour")
                        " AND typeof(process_name) = 'text' GROUP BY process_name;");
  if (!st) return fail(st.error());
  st->bind_all(first_bucket(start, kHour), start);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    const CountedBytes b{counted(st->col_double(1)), counted(st->col_double(2))};
    if (b.total() != 0) out[st->col_text(0)].add(b);
  }
}
#undef BROLT_FROM
#undef BROLT_BYTES

// Books one row twice, by minute for all programs together and by hour for its own program. A row
// recorded at 7325 goes to minute 122 and hour 2. The two maps answer different queries and must
// not be added to each other.
void UncarriedSums::add(const std::string& process_name, int64_t sent, int64_t received, int64_t recorded_at) {
  {
    auto [it, fresh] = minutes_.try_emplace(floor_div(recorded_at, 60));
    add_to(it->second, sent, received, recorded_at, fresh);
  }
  auto [it, fresh] = hours_.try_emplace({floor_div(recorded_at, 3600), process_name});
  add_to(it->second, sent, received, recorded_at, fresh);
}

// Keeps hours only and no time, because the carried count is just subtracted from the hourly sums.
// The key has to be formed as in UncarriedSums::add, or the two would not meet in the join.
void CarriedSums::add(const std::string& process_name, int64_t sent, int64_t received, int64_t recorded_at) {
  Bytes& b = hours_[{floor_div(recorded_at, 3600), process_name}];
  b.sent = plus(b.sent, sent);
  b.received = plus(b.received, received);
}

Result<UsageRowsMark> read_usage_rows_mark(Db& db) {
  auto exists = db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'usage_rows_mark';");
  if (!exists) return fail(exists.error());
  UsageRowsMark mark;
  if (*exists == 0) return mark;
  auto st = db.prepare("SELECT id, epoch, carried_below FROM usage_rows_mark WHERE id IN (1, 2);");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return mark;
    // Row 1 describes the carrying and row 2 the last pruning. A missing row leaves the defaults
    // in place, and an epoch that is no integer reads as 0, the value new_epoch never gives.
    if (st->col_integer(0) == 1) {
      mark.epoch = st->col_integer(1).value_or(0);
      mark.carried_below = st->col_integer(2);
    } else if (st->col_integer(0) == 2) {
      mark.pruned = st->col_integer(1).value_or(0);
    }
  }
}

Status note_usage_rows_pruned(Db& db) {
  if (auto st = db.exec(kUsageRowsMarkSql); !st) return st;
  // Pruning has its own row, so noting it leaves the epoch and carried_below of row 1 as they
  // were.
  auto st = db.prepare(
      "INSERT INTO usage_rows_mark (id, epoch, carried_below) VALUES (2, ?1, NULL) "
      "ON CONFLICT (id) DO UPDATE SET epoch = excluded.epoch;");
  if (!st) return fail(st.error());
  st->bind(1, new_epoch());
  return st->run();
}

// The order matters: the sums are stored first, then the carried count is started anew, and the
// mark comes last. A failure returns before the mark is written, so carried_below is never set
// here ahead of the tables it speaks for.
Status begin_carried_rows(Db& db, int64_t carried_below, const UncarriedSums& sums, const CarriedSums& carried) {
  if (auto st = db.exec(kUncarriedMinutesSql); !st) return st;
  if (auto st = db.exec(kUncarriedHoursSql); !st) return st;
  // Sums already in the table are added to, not replaced, and the later time wins. The hours below
  // follow the same rule.
  auto minutes = db.prepare(
      "INSERT INTO uncarried_usage_minutes (minute, bytes_sent, bytes_received, last_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (minute) DO UPDATE SET bytes_sent = excluded.bytes_sent + bytes_sent, "
      "bytes_received = excluded.bytes_received + bytes_received, last_at = MAX(last_at, excluded.last_at);");
  if (!minutes) return fail(minutes.error());
  for (const auto& [minute, b] : sums.minutes()) {
    minutes->bind_all(minute, b.sent, b.received, b.last_at);
    if (auto st = minutes->run(); !st) return st;
    // The statement is used again for the next bucket, so it has to be reset after each run.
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
  // A count left by a carrying that another version ended would cover rows
  // this one never carried.
  for (const char* sql : {"DROP TABLE IF EXISTS carried_usage_hours;", kCarriedHoursSql})
    if (auto st = db.exec(sql); !st) return st;
  if (auto st = add_carried(db, carried); !st) return st;
  return set_mark(db, carried_below);
}

// With no carried table there is no count to keep, and the call succeeds without doing anything.
Status add_carried_rows(Db& db, const CarriedSums& carried) {
  if (carried.empty()) return {};
  auto there = has_table(db, "carried_usage_hours");
  if (!there) return fail(there.error());
  return *there ? add_carried(db, carried) : Status{};
}

namespace {

// Per hour and program, the uncarried sums less the carried count, below 0
// too, and the carried count's keys the sums lack, below 0; both tables
// there.
Result<HourShortfall> read_shortfall(Db& db) {
  // The first query gives the keys of the sums and the second those found in the carried count
  // alone, with time 0. That time reaches no pruned row, since such a key has no bytes above 0 to
  // add.
  HourShortfall out;
  for (const char* sql : {BROLT_SHORTFALL ";", BROLT_CARRIED_ONLY ";"}) {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      UncarriedSums::Bucket& b = out[{st->col_int64(0), st->col_text(1)}];
      b.sent = plus(b.sent, st->col_int64(2));
      b.received = plus(b.received, st->col_int64(3));
      b.last_at = std::max(b.last_at, st->col_int64(4));
    }
  }
  return out;
}

// What the carrying brought in beyond the sums is set against what it
// lacks, the same program's first, then any, oldest hour first: rows a
// member moved to another hour or name count once, in the rows. One
// direction's bytes (`field`) at a time; the values below 0 become 0.
void net_surplus(HourShortfall& hours, int64_t UncarriedSums::Bucket::*field) {
  std::map<std::string, int64_t> spare;
  // Gathers the surplus by program and sets it to 0 in its hour. INT64_MIN has no positive
  // counterpart, so it is taken as INT64_MAX.
  for (auto& [key, b] : hours)
    if (b.*field < 0) {
      spare[key.second] = plus(spare[key.second], b.*field == INT64_MIN ? INT64_MAX : -(b.*field));
      b.*field = 0;
    }
  // Moves the smaller of the two amounts, so neither side drops below 0.
  const auto take = [&](int64_t& lacking, int64_t& from) {
    const int64_t n = std::min(lacking, from);
    lacking -= n;
    from -= n;
  };
  // Say program A has -50 in hour 1 and 30 in hour 2, and program B has 40. A's spare 50 first
  // covers its own 30, and the 20 left over then lowers B's 40 to 20 in the last loop.
  for (auto& [key, b] : hours)
    if (auto it = spare.find(key.second); it != spare.end() && b.*field > 0) take(b.*field, it->second);
  int64_t any = 0;
  for (const auto& [name, n] : spare) any = plus(any, n);
  for (auto& [key, b] : hours)
    if (b.*field > 0 && any > 0) take(b.*field, any);
}

}  // namespace

Status end_carried_rows(Db& db) {
  auto counted = has_table(db, "carried_usage_hours");
  if (!counted) return fail(counted.error());
  auto sums = has_table(db, "uncarried_usage_hours");
  if (!sums) return fail(sums.error());
  // Without both tables there is nothing to compare, so the carrying ends with no shortfall
  // booked.
  if (*counted && *sums) {
    auto shortfall = read_shortfall(db);
    if (!shortfall) return fail(shortfall.error());
    // Must come before the drops below, which remove the only figures the shortfall can be worked
    // out from.
    if (auto st = add_shortfall_to_pruned(db, *shortfall); !st) return st;
  }
  for (const char* sql : {"DROP TABLE IF EXISTS uncarried_usage_minutes;",
                          "DROP TABLE IF EXISTS uncarried_usage_hours;", "DROP TABLE IF EXISTS carried_usage_hours;"})
    if (auto st = db.exec(sql); !st) return st;
  // Clears carried_below under a new epoch once the tables are gone, so read_carry_shortfall gives
  // none from here on.
  return set_mark(db, std::nullopt);
}

// Shows the shortfall of a carrying still under way and changes nothing. It gives none when the
// mark has no carried_below or either table is absent. The values are not netted, so some may be
// below 0.
Result<std::optional<HourShortfall>> read_carry_shortfall(Db& db) {
  auto mark = read_usage_rows_mark(db);
  if (!mark) return fail(mark.error());
  if (!mark->carried_below) return std::optional<HourShortfall>();
  for (const char* table : {"uncarried_usage_hours", "carried_usage_hours"}) {
    auto there = has_table(db, table);
    if (!there) return fail(there.error());
    if (!*there) return std::optional<HourShortfall>();
  }
  auto out = read_shortfall(db);
  if (!out) return fail(out.error());
  return std::optional<HourShortfall>(std::move(*out));
}

// Takes the map by value because the netting rewrites it; the caller's figures stay as they were.
Status add_shortfall_to_pruned(Db& db, HourShortfall hours) {
  // Sent and received are netted apart, so a surplus of one never covers a lack of the other.
  net_surplus(hours, &UncarriedSums::Bucket::sent);
  net_surplus(hours, &UncarriedSums::Bucket::received);
  // The temporary table is emptied before use, since rows left from an earlier chunk would
  // otherwise be counted again with these.
  for (const char* sql : {kRetentionChunkSql, "DELETE FROM temp.retention_chunk;"})
    if (auto st = db.exec(sql); !st) return st;
  auto add = db.prepare(
      "INSERT INTO temp.retention_chunk (hour, process_name, bytes_sent, bytes_received, last_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5);");
  if (!add) return fail(add.error());
  bool any = false;
  for (const auto& [key, b] : hours) {
    // Hours that the netting has covered in full are skipped, so they leave no row of zeros.
    if (b.sent <= 0 && b.received <= 0) continue;
    add->bind_all(key.first, key.second, std::max<int64_t>(b.sent, 0), std::max<int64_t>(b.received, 0), b.last_at);
    if (auto st = add->run(); !st) return st;
    add->reset();
    any = true;
  }
  return any ? add_chunk_to_pruned(db) : Status{};
}

#undef BROLT_CARRIED_ONLY
#undef BROLT_SHORTFALL
#undef BROLT_COUNT

}  // namespace brolt
