// The database as a log beside it would leave it, read through SQLite
// without writing anything: whether its tables would still be there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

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

}  // namespace brolt
