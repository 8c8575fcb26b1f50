// A usage.db whose header and schema are sound but one interior page of the
// usage_events table is overwritten: the open succeeds, and every statement
// that walks the table fails with "database disk image is malformed".
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.h"

namespace brolt::test {

// Rows enough for the table's b-tree to need an interior root page.
inline void add_usage_rows(Db& db, int rows, int64_t recorded_at) {
  ASSERT_TRUE(db.exec("BEGIN"));
  auto st = db.prepare(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(st);
  for (int i = 0; i < rows; ++i) {
    st->reset();
    st->bind_all("program_" + std::to_string(i % 50) + ".exe", int64_t{1000} + i, int64_t{5000} + i, recorded_at + i);
    ASSERT_TRUE(st->run());
  }
  ASSERT_TRUE(db.exec("COMMIT"));
}

// Overwrites all of page `page` (1-based) of `path` but its first byte, which
// must be `type`.
inline void overwrite_page(const fs::path& path, int64_t page_size, int64_t page, char type) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  const std::streamoff at = (page - 1) * page_size;
  f.seekg(at);
  char found = 0;
  f.get(found);
  ASSERT_EQ(found, type) << "the root must be an interior table page";
  f.seekp(at + 1);
  f.write(std::string(static_cast<size_t>(page_size) - 1, '\xAB').data(), page_size - 1);
  ASSERT_TRUE(f.good());
}

// Moves every page into the file itself, then overwrites all of the table's
// root page but its type byte. The first page (header, schema) stays whole.
inline void damage_usage_events_root(Db& db, const fs::path& path) {
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const int64_t page_size = *db.query_int64("PRAGMA page_size");
  const int64_t root = *db.query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'usage_events'");
  ASSERT_GT(root, 1);
  overwrite_page(path, page_size, root, 0x05);
}

// Overwrites all of `table`'s root page but its type byte, on a file that
// nothing holds open: its own connection finds the page and is closed before
// a byte is written, as another program would. `type`: the type the root
// must have; none takes whatever it is.
inline void damage_table_root(const fs::path& path, const std::string& table, std::optional<char> type = {}) {
  int64_t page_size = 0;
  int64_t root = 0;
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    page_size = *db->query_int64("PRAGMA page_size");
    auto st = db->prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
    ASSERT_TRUE(st);
    st->bind(1, table);
    ASSERT_TRUE(st->step().value_or(false)) << table;
    root = st->col_int64(0);
  }
  ASSERT_GT(root, 1);
  if (!type) {
    std::ifstream f(path, std::ios::binary);
    f.seekg((root - 1) * page_size);
    char found = 0;
    ASSERT_TRUE(f.get(found));
    type = found;
  }
  overwrite_page(path, page_size, root, *type);
}

// The usage_events table's interior root, on a file nothing holds open.
inline void damage_usage_events_root(const fs::path& path) { damage_table_root(path, "usage_events", 0x05); }

// Overwrites all but the type byte of one leaf of the b-tree `name` (a table
// or an index), at `fraction` of its leaves in key order (0: the first, 1:
// the last), on a file nothing holds open. Returns the page's number;
// `cells`, when given, takes how many entries (rows, for a table) it held.
inline int64_t damage_leaf(const fs::path& path, const std::string& name, double fraction, int64_t* cells = nullptr) {
  int64_t page_size = 0;
  std::vector<std::pair<int64_t, int64_t>> leaves;
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db) << db.error();
    if (!db) return 0;
    EXPECT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    page_size = *db->query_int64("PRAGMA page_size");
    // dbstat's paths sort as the b-tree's keys do.
    auto st = db->prepare("SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path");
    EXPECT_TRUE(st) << st.error();
    if (!st) return 0;
    st->bind(1, name);
    while (st->step().value_or(false)) leaves.emplace_back(st->col_int64(0), st->col_int64(1));
  }
  EXPECT_GE(leaves.size(), 5u) << name << " has too few leaves to pick one inside";
  if (leaves.empty()) return 0;
  const auto [page, held] = leaves[static_cast<size_t>(fraction * static_cast<double>(leaves.size() - 1))];
  if (cells) *cells = held;
  std::ifstream f(path, std::ios::binary);
  f.seekg((page - 1) * page_size);
  char type = 0;
  EXPECT_TRUE(f.get(type));
  f.close();
  overwrite_page(path, page_size, page, type);
  return page;
}

}  // namespace brolt::test
