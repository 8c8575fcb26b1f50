// Reading one of our tables out of a usage.db set aside as damaged: the
// lowest key first (the order that fills the new file's pages), around every
// page that cannot be read, believing nothing a damaged page says unless it
// checks out. Only our own names and
// columns (usage_tables.h) go into the statements; the file is read through
// a read-only connection, never written, and none of its stored text runs.
//
// A page whose header stayed but whose cells are garbage (random bytes, a
// torn write, another page's content) does not always fail a read: it can
// answer rows, and ids, it never held. So:
// - a row counts only when its values fit our definition (types, NOT NULLs,
//   what a span or a count allows) and its key is above the last one given;
// - where the table has an index that reads whole (in order, each id once),
//   the ids it lists are the rows there are: a read must give exactly the
//   next one, the rows around a fault are checked against the index's
//   entries, and past a fault each id is fetched by itself, so an id whose
//   row cannot be read is counted, and the read goes on above;
// - without such an index, the lowest key above a fault whose row checks
//   out, and that the table's own search puts in its place (no row found
//   between it and where the search began), is searched for, and the read
//   goes on from there; a row the read in order gives past a gap counts
//   only when that search agrees too, since a leaf of the table written
//   over another (whole or torn) answers real rows out of their place, and
//   the ids passed over are the rows that could not be read (after the last
//   row that reads, up to the table's AUTOINCREMENT counter: ids go up one
//   by one, and the newest rows are never deleted).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"
#include "service/usage_tables.h"

namespace brolt {

struct ReadValue {
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or SQLITE_NULL
  int64_t i = 0;
  double d = 0;
  std::string s;
  bool operator==(const ReadValue&) const = default;
};

// A row's key: its row id, or a WITHOUT ROWID table's integer and text.
struct RowKey {
  int64_t id = 0;
  std::string name;
  bool operator==(const RowKey&) const = default;
};

struct ReadRow {
  RowKey key;
  std::vector<ReadValue> values;  // ReadableRows::columns(), in that order
  bool checked = false;           // against the index's entry
  // For a row that could not be read: how many ids it stands for, `key`
  // the highest (without an index, the ids a fault passed over).
  int64_t ids = 1;
};

// The row ids an index of a table lists, as runs of consecutive ids.
class IndexedIds {
 public:
  // The index of `table` in `old` it names, read whole; none when a page
  // fails, its entries are out of order, an id comes twice, or the ids are
  // too scattered to keep.
  static std::optional<IndexedIds> read(Db& old, const OwnTable& table, const OwnIndex& index);
  // The first of the table's indexes that reads whole.
  static std::optional<IndexedIds> first_whole(Db& old, const OwnTable& table);

  std::optional<int64_t> at_or_above(int64_t id) const;
  std::optional<int64_t> lowest() const;
  std::optional<int64_t> highest() const;
  int64_t count() const { return count_; }
  const OwnIndex& index() const { return *index_; }

 private:
  std::vector<std::pair<int64_t, int64_t>> runs_;  // [first, last], ascending
  int64_t count_ = 0;
  const OwnIndex* index_ = nullptr;
};

class ReadableRows {
 public:
  // `table` of `old` (a read-only connection in a read snapshot its caller
  // holds), the rows above `after` (none: from the lowest) and below `until`
  // (none: to the end), `ids` the index's ids when one reads whole. Fails
  // when the file holds no such table, or one of another kind (a view,
  // WITHOUT ROWID where ours has row ids, or the other way round).
  static Result<std::unique_ptr<ReadableRows>> open(Db& old, const OwnTable& table, std::optional<RowKey> after,
                                                    std::shared_ptr<const IndexedIds> ids,
                                                    std::optional<RowKey> until = std::nullopt);
  ~ReadableRows();
  ReadableRows(const ReadableRows&) = delete;
  ReadableRows& operator=(const ReadableRows&) = delete;

  // A row, or the key of a row the index lists that could not be read (in
  // `row.key`; without an index, of ids passed over: `row.ids`); End once
  // every row up to the end was given. Keys go strictly up. An error that
  // is no damage (memory, an interrupt) fails.
  enum class Got { Row, Unreadable, End };
  Result<Got> next(ReadRow& row);

  // Our columns the file's table has, in our order (a WITHOUT ROWID table's
  // key first).
  const std::vector<const OwnColumn*>& columns() const { return columns_; }
  const OwnTable& table() const { return table_; }

 private:
  ReadableRows(Db& old, const OwnTable& table) : old_(old), table_(table) {}
  enum class Seek { Row, None, Bad };
  Status prepare(std::optional<RowKey> after);
  bool fits(const ReadRow& row) const;
  bool above(const RowKey& key) const;
  bool before_end(const RowKey& key) const;
  std::optional<int64_t> expected_after(int64_t id) const;
  void read_into(sqlite3_stmt* st, ReadRow& row) const;
  Result<bool> agrees(const ReadRow& row);
  Result<bool> in_place(const RowKey& key, const std::optional<RowKey>& after, bool by_first);
  Result<Seek> seek(int64_t at, ReadRow& row);
  Status step_indexed();
  Status step_plain();
  Status fault();
  Status settle_fetched();
  Status same_first_above(int64_t first);
  Status search_above();
  void pass_over(const RowKey& landed);
  void end_of_rows();
  void give(ReadRow row, bool readable);

  Db& old_;
  const OwnTable& table_;
  std::shared_ptr<const IndexedIds> ids_;
  std::vector<const OwnColumn*> columns_;
  std::vector<int> index_columns_;  // the index's columns among columns_
  Stmt scan_first_, scan_above_, fetch_, seek_, next_below_, same_first_, agree_, scan_down_, scan_down_from_;
  sqlite3_stmt* scan_ = nullptr;  // the scan under way
  std::optional<RowKey> last_;    // the last key given or passed
  std::optional<RowKey> until_;
  std::optional<int64_t> expected_;
  std::optional<int64_t> ceiling_;  // the table's AUTOINCREMENT counter
  bool point_mode_ = false;
  int point_run_ = 0;
  int check_left_ = 0;
  bool done_ = false;
  std::deque<ReadRow> held_;                       // read, not given yet: checked once a fault follows close
  std::vector<std::pair<ReadRow, bool>> fetched_;  // fetched one by one past a fault, not given yet
  std::deque<std::pair<ReadRow, bool>> ready_;
};

}  // namespace brolt
