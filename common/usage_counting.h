// What every reader of usage_events counts, and from where. While the rows
// of a damaged usage.db set aside are carried into the file that took its
// place, they go in over minutes: every reader then counts, instead of the
// carried rows (ids up to carried_below), what the file set aside held,
// summed once before the new file took the name (the uncarried tables). The
// carrying's last batch drops those sums and the mark in its own
// transaction, so in every state of the file the figures are whole: the
// rows written since, plus either the sums or the carried rows.
//
// The mark's epoch changes whenever rows are added or removed where a
// reader following the table by row id cannot see it: a roll-up whose epoch
// differs starts over.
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

struct UsageRowsMark {
  int64_t epoch = 0;
  // While a carrying is under way: rows with an id up to this are the
  // carrying's, counted through the uncarried sums instead.
  std::optional<int64_t> carried_below;
  bool operator==(const UsageRowsMark&) const = default;
};

// The mark as stored; a file without it reads {0, none}. Anyone in the data
// group can write it: a value that is no integer counts as none.
Result<UsageRowsMark> read_usage_rows_mark(Db& db);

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

// In the new file, before it takes usage.db's name, inside the caller's
// transaction: lays the tables down, writes `sums` into them and sets the
// mark (a new epoch, carried_below).
Status begin_carried_rows(Db& db, int64_t carried_below, const UncarriedSums& sums);

// With the carrying's last batch, inside its transaction: the sums go, the
// carried rows count from now on (carried_below cleared, a new epoch).
Status end_carried_rows(Db& db);

}  // namespace brolt
