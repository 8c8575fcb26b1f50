// The tables of usage.db that are the programs' own, as their code defines
// them: the service's schema, the retention clock and what retention kept of
// deleted rows, the outage history, the desktop's alerts and ledger, and the
// carrying's own record. A file set aside is read for these alone, by these
// names and columns; a table of it that is not one of them stays there.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"

namespace brolt {

// What rows of a file set aside are still to be carried into the usage.db
// that took its place: one row per file (`table_name` empty, when it was set
// aside) and one per table of ours in it, with its counts and how far the
// table got: its keys from split_id up go first (the live and the previous
// billing cycle), then, once `older` is set, those below it from the lowest
// up; last_id is the last key carried or passed over in the run under way.
// A row whose `older` is NULL was written by a version that carried newest
// first: every key from its last_id up was carried. Written with the rows,
// in the same transaction, so a stop at any moment neither loses a row nor
// carries one twice.
inline constexpr const char* kCarriedFromSql =
    "CREATE TABLE IF NOT EXISTS carried_from ("
    "id INTEGER PRIMARY KEY, "
    "source TEXT NOT NULL, "
    "table_name TEXT NOT NULL, "
    "set_aside_at INTEGER NOT NULL, "
    "last_id INTEGER, "
    "last_name TEXT, "
    "done INTEGER NOT NULL DEFAULT 0, "
    "carried INTEGER NOT NULL DEFAULT 0, "
    "unreadable INTEGER NOT NULL DEFAULT 0, "
    "split_id INTEGER, "
    "split_name TEXT, "
    "older INTEGER, "
    "UNIQUE (source, table_name));";

// Lays carried_from down, or adds the columns a version that carried newest
// first did not have.
Status ensure_carried_from_table(Db& db);

enum class ColumnType { Integer, Real, Text };

struct OwnColumn {
  std::string_view name;
  ColumnType type;
  bool not_null = false;
  bool non_negative = false;  // a count of bytes retention summed: never below 0
  bool defaulted = false;     // NOT NULL with a default: an older table may lack it
};

// An index that lists every row of its table by these columns, then the row
// id: which rows a table has, and what each holds in them, when its own pages
// cannot tell.
struct OwnIndex {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// How a row carried meets one of the same key that the new file holds.
enum class Meeting {
  Rows,     // the same row (carried before), or another row that took its id: carried under a new id
  KeepNew,  // a setting, the clock's record: the new file's stays
  Add,      // bytes retention kept of rows it deleted: both count
  Flags,    // alerts given for a cycle: given when either file gave them
};

// When its rows go: before anything reads or writes the new file (the small
// tables every figure, retention pass and alert reads), or in short batches
// between the loop's passes.
enum class CarryTime { AtOnce, InPasses };

struct OwnTable {
  std::string_view name;
  // Lays the table down (with its indexes and the columns later versions
  // added) where it is missing, from the program's own definition.
  Status (*create)(Db& db);
  std::vector<OwnColumn> columns;
  // The column that is the row id, carried as it is; none: a new row id.
  std::string_view id;
  // WITHOUT ROWID: the first two columns (an integer, a text) are the key.
  bool rowid = true;
  // Its PRIMARY KEY or UNIQUE columns, which a carried row meets on.
  std::vector<std::string_view> key;
  std::vector<OwnIndex> indexes;  // best first
  std::string_view time;          // the rows' time: the live and the previous cycle's go first
  // A time column that must lie in the span the key's first column numbers
  // (a UTC day or hour): a row read off a damaged page rarely does.
  std::string_view span_time;
  int64_t span_seconds = 0;
  bool autoincrement = false;
  Meeting meeting = Meeting::Rows;
  CarryTime when = CarryTime::InPasses;
};

// Every table of ours, in the order carrying takes them.
const std::vector<OwnTable>& own_tables();
const OwnTable* own_table(std::string_view name);

}  // namespace brolt
