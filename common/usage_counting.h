// What every reader of usage_events counts, and from where. While the rows
// of a damaged usage.db set aside are carried into the file that took its
// place, they go in over minutes: every reader then counts, instead of the
// carried rows (ids up to carried_below), what the file set aside held,
// summed once before the new file took the name (the uncarried tables). The
// carrying's last batch drops those sums and the mark in its own
// transaction, so in every state of the file the figures are whole: the
// rows written since, plus either the sums or the carried rows.
//
// What the sums stand for may go from the file set aside after they were
// taken: another program's trim before the exchange, a member's delete,
// damage. The carrying counts what it brought in beside them
// (carried_usage_hours), and at its end what the carried rows do not cover
// goes into retention's sums, as a deleted row's bytes do. So while the
// carrying goes on every figure counts as it always did (the rows above the
// mark, the sums, retention's sums), and once it is over the rows plus
// retention's sums equal what the file set aside held readable when the
// sums were taken (its rows and its retention's sums), whoever deleted what
// meanwhile.
//
// The mark's epoch changes whenever rows are added or removed where a
// reader following the table by row id cannot see it: a roll-up whose epoch
// differs starts over. Retention keeps a mark of its own beside it (row 2),
// changed by every batch that deletes usage rows: those are always the
// oldest by time, so a roll-up whose retention mark differs takes off the
// hours before the oldest row it still holds and reads that hour again,
// rather than every row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "common/sqlite.h"

namespace brolt {

inline constexpr const char* kUsageRowsMarkSql =
    "CREATE TABLE IF NOT EXISTS usage_rows_mark ("
    "id INTEGER PRIMARY KEY, "
    "epoch INTEGER NOT NULL, "
    "carried_below INTEGER);";

// The readable usage rows of the files set aside, not carried yet, per UTC
// minute (Unix seconds / 60 rounded down); last_at is the latest
// recorded_at of the minute's rows. A period counts a minute whole while a
// row of it lies at or after the period's start.
inline constexpr const char* kUncarriedMinutesSql =
    "CREATE TABLE IF NOT EXISTS uncarried_usage_minutes ("
    "minute INTEGER PRIMARY KEY, "
    "bytes_sent INTEGER NOT NULL, "
    "bytes_received INTEGER NOT NULL, "
    "last_at INTEGER NOT NULL);";

// The same per program and UTC hour (Unix seconds / 3600 rounded down), for
// the figures per program and per day; counted as the minutes are.
inline constexpr const char* kUncarriedHoursSql =
    "CREATE TABLE IF NOT EXISTS uncarried_usage_hours ("
    "hour INTEGER NOT NULL, "
    "process_name TEXT NOT NULL, "
    "bytes_sent INTEGER NOT NULL, "
    "bytes_received INTEGER NOT NULL, "
    "last_at INTEGER NOT NULL, "
    "PRIMARY KEY (hour, process_name)) WITHOUT ROWID;";

// What the carrying brought into the new file of the rows the sums count,
// per UTC hour and program as uncarried_usage_hours keeps them: a row
// carried (under its id, a spare one or a new one), or found there already
// under its id. Written with the rows, in the same transaction; no reader
// counts it.
inline constexpr const char* kCarriedHoursSql =
    "CREATE TABLE IF NOT EXISTS carried_usage_hours ("
    "hour INTEGER NOT NULL, "
    "process_name TEXT NOT NULL, "
    "bytes_sent INTEGER NOT NULL, "
    "bytes_received INTEGER NOT NULL, "
    "PRIMARY KEY (hour, process_name)) WITHOUT ROWID;";

struct UsageRowsMark {
  int64_t epoch = 0;
  // While a carrying is under way: rows with an id up to this are the
  // carrying's, counted through the uncarried sums instead.
  std::optional<int64_t> carried_below;
  // Retention's mark (row 2's epoch): 0 before any batch deleted usage rows.
  int64_t pruned = 0;
  bool operator==(const UsageRowsMark&) const = default;
};

// The mark as stored; a file without it reads {0, none, 0}. Anyone in the
// data group can write it: a value that is no integer counts as none.
Result<UsageRowsMark> read_usage_rows_mark(Db& db);

// Inside the transaction of a retention batch that deleted usage rows: a new
// retention mark. The carrying's row is left as it is (a file without it
// keeps reading epoch 0).
Status note_usage_rows_pruned(Db& db);

// Every figure counts the rows of usage_events above carried_below (all of
// them when none), written in a statement as "(?N IS NULL OR +id > ?N)" with
// carried_below bound to ?N (the unary plus keeps SQLite on the time index),
// plus the uncarried sums below, read in the same snapshot.

// Bytes as a figure counts them: never below 0, sums stop at the largest
// value.
struct CountedBytes {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t total() const;
  void add(const CountedBytes& b);
  bool operator==(const CountedBytes&) const = default;
};

// What the uncarried sums hold, read in the caller's read snapshot. Anyone in
// the data group can write these tables: a row whose time is no integer
// counts in no period, bytes that are no integer or below 0 count 0, a name
// that is no text is no program's. Each read takes a range of the table's
// key and sums in SQLite. Without the tables (no carrying): nothing.
//
// From `start` on (none: all of it), by the minutes: a minute counts whole
// while its last_at >= start, so a start inside a minute reads at most that
// minute's use more than the rows from `start` on.
Result<CountedBytes> uncarried_since(Db& db, std::optional<int64_t> start);
// Per program, by the hours, the same rule: at most an hour's use of each
// program more where `start` cuts an hour.
Result<std::map<std::string, CountedBytes>> uncarried_programs_since(Db& db, std::optional<int64_t> start);
// Bytes sent plus received per UTC day number (Unix seconds / 86400 rounded
// down), by the minutes as uncarried_since counts them.
Result<std::map<int64_t, uint64_t>> uncarried_days_since(Db& db, int64_t start);

// The rows a carrying has still to bring in, summed as the uncarried tables
// keep them.
class UncarriedSums {
 public:
  void add(const std::string& process_name, int64_t sent, int64_t received, int64_t recorded_at);
  bool empty() const { return minutes_.empty(); }

  struct Bucket {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t last_at = 0;
  };
  const std::map<int64_t, Bucket>& minutes() const { return minutes_; }
  const std::map<std::pair<int64_t, std::string>, Bucket>& hours() const { return hours_; }

 private:
  std::map<int64_t, Bucket> minutes_;
  std::map<std::pair<int64_t, std::string>, Bucket> hours_;
};

// The rows a carrying brought in, summed per hour as carried_usage_hours
// keeps them.
class CarriedSums {
 public:
  void add(const std::string& process_name, int64_t sent, int64_t received, int64_t recorded_at);
  bool empty() const { return hours_.empty(); }

  struct Bytes {
    int64_t sent = 0;
    int64_t received = 0;
  };
  const std::map<std::pair<int64_t, std::string>, Bytes>& hours() const { return hours_; }

 private:
  std::map<std::pair<int64_t, std::string>, Bytes> hours_;
};

// In the new file, before it takes usage.db's name, inside the caller's
// transaction: lays the tables down, writes `sums` into them and sets the
// mark (a new epoch, carried_below). The carried count starts from
// `carried`, the rows of the file `sums` holds already.
Status begin_carried_rows(Db& db, int64_t carried_below, const UncarriedSums& sums, const CarriedSums& carried = {});

// With each batch, inside its transaction: what it carried, added to the
// carried count. Nothing without the count (a carrying begun by a version
// that kept none).
Status add_carried_rows(Db& db, const CarriedSums& carried);

// With the carrying's last batch, inside its transaction: the part of the
// uncarried sums the carried count does not cover, per hour and program,
// less what it carried beyond them (add_shortfall_to_pruned), goes into
// retention's sums (add_chunk_to_pruned, last_at the sums'); then the sums and the count go, the carried rows count
// from now on (carried_below cleared, a new epoch). Without the count the sums just go.
Status end_carried_rows(Db& db);

// Per hour and program, the uncarried sums less the carried count, below 0
// too (a key only the count has among them), of a file whose carrying is
// under way; none when it keeps no carried
// count or no carrying is under way. last_at is the sums'.
using HourShortfall = std::map<std::pair<int64_t, std::string>, UncarriedSums::Bucket>;
Result<std::optional<HourShortfall>> read_carry_shortfall(Db& db);

// Bytes per hour and program into retention's sums as add_chunk_to_pruned
// adds them, inside the caller's transaction. What is below 0 (the carrying
// brought in more than the sums counted there: rows a member moved to
// another hour or name) is first set against what is above it, the same
// program's first, then any, oldest hour first, so such rows count once.
Status add_shortfall_to_pruned(Db& db, HourShortfall hours);

}  // namespace brolt
