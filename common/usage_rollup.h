// An in-memory roll-up of usage_events (bytes per minute, and per hour and
// process) that answers sums over the table without walking millions of
// rows. It follows the rows every figure counts (usage_counting.h: those
// above carried_below) by row id, and the file's mark tells it what changed
// where row ids cannot: a new epoch (rows carried in, or the carrying done)
// starts it over; a new retention mark means the oldest rows by time went,
// taken out by dropping the hours before the oldest row it still holds and
// reading that hour again, also when a batch stopped inside one flush's
// time. A table that was replaced or emptied, found by the last row read,
// starts it over too. Every answer equals the same sum over the table; the
// minute or hour a start falls inside is read from the table.
//
// Reading what changed (read_changes) and folding it in (apply) are
// separate steps, so a caller that shares a roll-up between threads can do
// the reading without holding its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sqlite.h"
#include "common/usage_counting.h"

namespace brolt {

struct ByteSums {
  int64_t sent = 0;
  int64_t received = 0;
  bool operator==(const ByteSums&) const = default;
};

// One usage_events row as it was read.
struct UsageRow {
  std::string process_name;
  int64_t sent = 0;
  int64_t received = 0;
  int64_t recorded_at = 0;
  bool operator==(const UsageRow&) const = default;
};

struct UsageRollupChanges;

// The one read of the whole of usage_events (an index's entries counted from
// its pages' headers) that a roll-up's build makes once it has read every row:
// check_every_row's.
inline constexpr const char* kUsageRowsCountSql = "SELECT COUNT(*) FROM usage_events;";

class UsageRollup {
 public:
  // Totals keeps only the per-minute sums (enough for `since`).
  enum class Detail { Totals, PerProcess };
  explicit UsageRollup(Detail detail = Detail::PerProcess) : detail_(detail) {}
  UsageRollup(const UsageRollup& o);
  UsageRollup(UsageRollup&& o) noexcept;
  UsageRollup& operator=(const UsageRollup& o);
  UsageRollup& operator=(UsageRollup&& o) noexcept;

  // Where the roll-up stands in the table.
  struct Mark {
    UsageRowsMark rows;                // the file's mark as read: its epoch, carried_below, retention's
    int64_t high_id = 0;               // the last row folded in; 0: none
    std::optional<UsageRow> last_row;  // its content, to tell the same table from a new one
    bool operator==(const Mark&) const = default;
  };
  Mark mark() const { return mark_; }
  Detail detail() const { return detail_; }

  // The ids a roll-up of a file with this mark follows lie above this.
  static int64_t floor_id(const UsageRowsMark& rows) { return rows.carried_below.value_or(0); }
  // The table's last row id.
  static Result<std::optional<int64_t>> read_max_id(Db& db);
  // The mark of the rows up to `high_id` of a file whose mark reads `rows`.
  static Result<Mark> read_mark(Db& db, const UsageRowsMark& rows, int64_t high_id);

  // What the table, whose mark now reads `now` and whose last row is
  // `max_id`, still holds of the rows folded in up to from.high_id: all of
  // them; those from the oldest one left on (retention deleted the older
  // ones, and perhaps some of that one's time; `oldest` is its time, none
  // when nothing is left); or nothing that can be placed (another epoch,
  // another table): start over.
  struct Held {
    enum class What { All, FromOldest, Unknown } what = What::All;
    std::optional<int64_t> oldest;
  };
  static Result<Held> held_since(Db& db, const Mark& from, const UsageRowsMark& now, std::optional<int64_t> max_id);

  // What changed in `db` since `from`, reading at most `max_rows` of the new
  // rows (0: all of them). Call inside a read transaction; it touches no
  // roll-up. New rows whose ids do not rise, or that end short of the
  // table's last row before the limit, are damage found: noted on `db` as
  // SQLite's own, and the error.
  static Result<UsageRollupChanges> read_changes(Db& db, const Mark& from, Detail detail, int64_t max_rows = 0);
  // Folds in changes read from this roll-up's own mark; false (and nothing
  // changed) when the mark has moved since.
  bool apply(UsageRollupChanges&& changes);
  // Checks that `rows` (row_count() of a roll-up that has just read up to
  // the table's last row, in the caller's read snapshot, from `mark`) are
  // every row of the table with an id above 0 and above the mark's
  // carried_below, as a read in id order sees them. COUNT(*)
  // counts an index's entries from its pages' headers without reading one,
  // so a damaged leaf of the table does not make it fewer. When the two
  // differ, one walk of the table's ids in the same snapshot tells a table
  // that does not add up (damage, noted on `db`: the error) from rows
  // another program put where a reader by id cannot see them (no error).
  static Status check_every_row(Db& db, const Mark& mark, int64_t rows);

  // Both steps at once; on failure the roll-up is left as it was.
  Status refresh(Db& db);
  // A bounded step of the same: true when the roll-up now holds every row.
  Result<bool> refresh_step(Db& db, int64_t max_rows);
  void clear();

  // --- answers: the part the roll-up holds, and what is left for the table

  // Rows with recorded_at in [from, to) and an id in (low_id, high_id]
  // remain to be read.
  struct Remainder {
    int64_t from = 0, to = 0, low_id = 0, high_id = 0;
    bool empty() const { return from >= to; }
  };

  // Bytes of the rows with recorded_at >= start.
  ByteSums sums_since(int64_t start, Remainder* rest) const;
  // Per process over the rows with recorded_at >= start.
  std::unordered_map<std::string, ByteSums> processes_since(int64_t start, Remainder* rest) const;
  // Bytes per UTC day number over the rows with recorded_at >= start.
  std::map<int64_t, int64_t> days_since(int64_t start, Remainder* rest) const;
  int64_t lifetime() const;
  int64_t row_count() const;

  static Result<ByteSums> read_sums(Db& db, const Remainder& r);
  static Result<std::unordered_map<std::string, ByteSums>> read_processes(Db& db, const Remainder& r);
  // The number of rows and their bytes.
  static Result<std::pair<int64_t, int64_t>> read_count_and_bytes(Db& db, const Remainder& r);

  // The row with this id, if the table holds it.
  static Result<std::optional<UsageRow>> read_row(Db& db, int64_t id);

  // Both parts at once, for a caller that owns the roll-up alone.
  Result<ByteSums> since(Db& db, int64_t start) const;

  // --- the stored form (for a cache of the roll-up)
  struct MinuteSums {
    int64_t sent = 0;
    int64_t received = 0;
    int64_t rows = 0;
  };
  using HourSums = std::map<int64_t, std::unordered_map<uint32_t, ByteSums>>;  // by hour, then name number
  const std::map<int64_t, MinuteSums>& minutes() const { return minutes_; }
  const std::vector<std::string>& names() const { return names_; }
  const HourSums& hours() const { return hours_; }
  // Restores a stored form; false (and nothing restored) when a name number
  // is out of range. The caller checks it belongs to the table.
  bool restore(const Mark& mark, std::map<int64_t, MinuteSums> minutes, std::vector<std::string> names, HourSums hours);

  // Adds one row (also used to build the changes).
  void add(std::string_view process, int64_t sent, int64_t received, int64_t at);

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  uint32_t name_id(std::string_view name);
  void merge(const UsageRollup& other);
  void drop_before_hour(int64_t hour);
  void drop_hour(int64_t hour);

  Detail detail_;
  Mark mark_;
  std::map<int64_t, MinuteSums> minutes_;
  HourSums hours_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> name_ids_;
  // The last bucket written, since consecutive rows share their minute;
  // never carried over to a copy.
  MinuteSums* last_minute_ = nullptr;
  int64_t last_minute_key_ = 0;
};

struct UsageRollupChanges {
  UsageRollup::Mark from;
  UsageRollup::Mark to;
  bool reset = false;                     // the rows are not the ones folded in: start over
  std::optional<int64_t> kept_from_hour;  // rows before this hour are gone
  UsageRollup hour_rows;                  // that hour's rows still in the table
  UsageRollup new_rows;                   // rows after from.high_id (after the floor id on a reset)
  int64_t rows_read = 0;
  bool complete = true;  // every row up to the table's last was read
};

}  // namespace brolt
