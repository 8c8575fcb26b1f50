// The database as a log beside it would leave it, read through SQLite
// without writing anything: whether its tables would still be there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "common/sqlite.h"

struct sqlite3_file;

namespace brolt {

// The pages a log would write over the database file, by page number: the
// offset of each one's image in the log's file.
using PageImages = std::map<uint32_t, uint64_t>;

// A table or index of a database: its type, name and root page.
using SchemaEntry = std::tuple<std::string, std::string, int64_t>;

// The tables and indexes of the database file `db` (pages of `page_size`
// bytes) as SQLite reads it with `images` of the file `log` laid over its
// pages and its length made `pages` pages; nothing is written, and no
// statement of the file runs. Nullopt when its schema cannot be read.
std::optional<std::set<SchemaEntry>> schema_as_replayed(int db, uint32_t page_size, uint64_t pages, int log,
                                                        const PageImages& images);

// What the start's own checks find damaged in that database, read the same
// way: the pages every statement on usage_events passes through
// (find_damage_at_open) and, where it is no larger than
// kWholeCheckMaxBytes, every page (PRAGMA quick_check). Nullopt when they
// find nothing, or it cannot be opened.
std::optional<std::string> damage_as_replayed(int db, uint32_t page_size, uint64_t pages, int log,
                                              const PageImages& images);

// A read-only connection to a database file as schema_as_replayed reads
// it, kept open: the source of a copy. The file's own pages are read
// through `file`, the handle of a connection that has it open (a
// descriptor of a file SQLite holds locks on drops them when closed), or
// through `db`; the images through `log`. The view owns the descriptors it
// is given, and closes them.
class ReplayView {
 public:
  static std::optional<ReplayView> open(sqlite3_file* file, uint32_t page_size, uint64_t pages, int log,
                                        PageImages images);
  static std::optional<ReplayView> open(int db, uint32_t page_size, uint64_t pages, int log, PageImages images);
  ReplayView(ReplayView&&) noexcept;
  ReplayView& operator=(ReplayView&&) = delete;
  ~ReplayView();
  Db& db() { return *db_; }

 private:
  struct State;
  ReplayView(std::unique_ptr<State> state, Db db);
  std::unique_ptr<State> state_;  // at a fixed address while the connection reads it
  std::unique_ptr<Db> db_;
};

}  // namespace brolt
