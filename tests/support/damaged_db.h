// Damaged usage.db files behind a sound header and schema: the open
// succeeds, and a statement that meets the page fails, or worse, answers
// what the page never held.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.h"

namespace brolt::test {

inline std::string read_file_bytes(const fs::path& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string bytes(f ? static_cast<size_t>(f.tellg()) : 0, '\0');
  f.seekg(0);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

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

// The leaves of the b-tree `name` in key order, each with how many entries
// it holds, and the file's page size, on a file nothing holds open: its
// connection is closed before a byte is written.
inline std::vector<std::pair<int64_t, int64_t>> leaves_of(const fs::path& path, const std::string& name,
                                                          int64_t& page_size) {
  std::vector<std::pair<int64_t, int64_t>> leaves;
  auto db = Db::open(path, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db) << db.error();
  if (!db) return leaves;
  EXPECT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  page_size = *db->query_int64("PRAGMA page_size");
  // dbstat's paths sort as the b-tree's keys do.
  auto st = db->prepare("SELECT pageno, ncell FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' ORDER BY path");
  EXPECT_TRUE(st) << st.error();
  if (!st) return leaves;
  st->bind(1, name);
  while (st->step().value_or(false)) leaves.emplace_back(st->col_int64(0), st->col_int64(1));
  return leaves;
}

// Overwrites all but the type byte of one leaf of the b-tree `name` (a table
// or an index), at `fraction` of its leaves in key order (0: the first, 1:
// the last), on a file nothing holds open. Returns the page's number;
// `cells`, when given, takes how many entries (rows, for a table) it held.
inline int64_t damage_leaf(const fs::path& path, const std::string& name, double fraction, int64_t* cells = nullptr) {
  int64_t page_size = 0;
  const std::vector<std::pair<int64_t, int64_t>> leaves = leaves_of(path, name, page_size);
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

// Damage as disks leave a page of a b-tree, behind a sound file header.
enum class PageDamage {
  RandomCells,  // random bytes over the cells; the page header and cell pointers stay
  TornWrite,    // sectors 1-7 (of 512 bytes) another leaf's: a write cut short
  Zeroed,       // a page that never reached the disk
  RandomPage,   // random bytes over all but the type byte
  Misdirected,  // all of another leaf's: a write that landed on the wrong page
};

namespace detail {

inline int64_t be(const std::string& b, size_t at, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

inline int64_t varint(const std::string& b, size_t& at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(b[at++]);
    v = (v << 7) | (c & 0x7f);
    if (!(c & 0x80)) return static_cast<int64_t>(v);
  }
  v = (v << 8) | static_cast<unsigned char>(b[at++]);
  return static_cast<int64_t>(v);
}

// A table b-tree page's cells: for a leaf, each row id with where its cell
// ends in the page; for an interior page, its children.
struct Cells {
  bool leaf = false;
  std::vector<std::pair<int64_t, int64_t>> rows;  // row id, end offset
  std::vector<int64_t> children;
};

inline Cells cells_of(const std::string& file, int64_t page_size, int64_t page) {
  const size_t base = static_cast<size_t>((page - 1) * page_size);
  const size_t hdr = base + (page == 1 ? 100 : 0);
  Cells c;
  const int type = static_cast<unsigned char>(file[hdr]);
  c.leaf = type == 0x0d;
  const int64_t n = be(file, hdr + 3, 2);
  const size_t pointers = hdr + (c.leaf ? 8 : 12);
  for (int64_t i = 0; i < n; ++i) {
    size_t at = base + static_cast<size_t>(be(file, pointers + 2 * static_cast<size_t>(i), 2));
    if (c.leaf) {
      const int64_t payload = varint(file, at);
      const int64_t id = varint(file, at);
      c.rows.emplace_back(id, static_cast<int64_t>(at - base) + payload);
    } else {
      c.children.push_back(be(file, at, 4));
    }
  }
  if (!c.leaf) c.children.push_back(be(file, hdr + 8, 4));
  return c;
}

inline void rows_under(const std::string& file, int64_t page_size, int64_t page, std::vector<int64_t>& out) {
  const Cells c = cells_of(file, page_size, page);
  for (const auto& [id, end] : c.rows) out.push_back(id);
  for (int64_t child : c.children) rows_under(file, page_size, child, out);
}

}  // namespace detail

namespace detail {

// Writes `how` over page `page` of `file` (the whole file's bytes); `other`
// is the page a torn or misdirected write came from.
inline void damage_page_bytes(std::string& file, int64_t page_size, int64_t page, int64_t other, PageDamage how) {
  const size_t base = static_cast<size_t>((page - 1) * page_size);
  std::mt19937 random(static_cast<uint32_t>(page));
  const auto scramble = [&](size_t from) {
    for (size_t i = from; i < static_cast<size_t>(page_size); ++i) file[base + i] = static_cast<char>(random() & 0xff);
  };
  switch (how) {
    case PageDamage::RandomCells: {
      const int64_t content = be(file, base + 5, 2);
      scramble(static_cast<size_t>(content == 0 ? page_size : content));
      break;
    }
    case PageDamage::TornWrite:
    case PageDamage::Misdirected: {
      const size_t from = static_cast<size_t>((other - 1) * page_size);
      for (size_t i = how == PageDamage::TornWrite ? 512 : 0; i < static_cast<size_t>(page_size); ++i)
        file[base + i] = file[from + i];
      break;
    }
    case PageDamage::Zeroed:
      for (size_t i = 0; i < static_cast<size_t>(page_size); ++i) file[base + i] = 0;
      break;
    case PageDamage::RandomPage: scramble(1); break;
  }
}

inline void write_page(const fs::path& path, const std::string& file, int64_t page_size, int64_t page) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  EXPECT_TRUE(f);
  const size_t base = static_cast<size_t>((page - 1) * page_size);
  f.seekp(static_cast<std::streamoff>(base));
  f.write(file.data() + base, page_size);
  EXPECT_TRUE(f.good());
}

}  // namespace detail

// Damages one page of the table `table` of `path`, on a file nothing holds
// open (its own connection is closed before a byte is written): the leaf at
// `fraction` of its leaves in key order (0: the first, 1: the last), or with
// `interior`, the interior page below the root at that fraction of them.
// Returns the row ids the damage leaves no read of: all of a leaf's rows,
// but those of a torn write whose cells lie wholly in its first sector; all
// rows under an interior page.
inline std::vector<int64_t> damage_table_page(const fs::path& path, const std::string& table, double fraction,
                                              PageDamage how, bool interior = false) {
  int64_t page_size = 0;
  std::vector<int64_t> leaves, interiors;
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(db) << db.error();
    if (!db) return {};
    EXPECT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    page_size = *db->query_int64("PRAGMA page_size");
    auto st = db->prepare("SELECT pageno, pagetype, path FROM dbstat WHERE name = ?1 ORDER BY path");
    EXPECT_TRUE(st) << st.error();
    if (!st) return {};
    st->bind(1, table);
    while (st->step().value_or(false)) (st->col_text(1) == "leaf" ? leaves : interiors).push_back(st->col_int64(0));
    // The root, first by its path, is no page below the root.
    if (!interiors.empty()) interiors.erase(interiors.begin());
  }
  const auto& pages = interior ? interiors : leaves;
  EXPECT_GE(pages.size(), interior ? 2u : 5u) << table << " has too few pages to pick one inside";
  if (pages.size() < 2) return {};
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(pages.size() - 1));
  const int64_t page = pages[at];
  std::string file = read_file_bytes(path);
  std::vector<int64_t> lost;
  if (how == PageDamage::TornWrite) {
    for (const auto& [id, end] : detail::cells_of(file, page_size, page).rows)
      if (end > 512) lost.push_back(id);
  } else {
    detail::rows_under(file, page_size, page, lost);
  }
  detail::damage_page_bytes(file, page_size, page, pages[(at + pages.size() / 2) % pages.size()], how);
  detail::write_page(path, file, page_size, page);
  return lost;
}

// Damages one leaf of `table`, a table without row ids (its rows are the
// entries of an index b-tree), as damage_table_page does. Returns how many
// rows the leaf held.
inline int64_t damage_keyed_leaf(const fs::path& path, const std::string& table, double fraction, PageDamage how) {
  int64_t page_size = 0;
  const std::vector<std::pair<int64_t, int64_t>> leaves = leaves_of(path, table, page_size);
  EXPECT_GE(leaves.size(), 5u) << table << " has too few leaves to pick one inside";
  if (leaves.size() < 2) return 0;
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(leaves.size() - 1));
  std::string file = read_file_bytes(path);
  detail::damage_page_bytes(file, page_size, leaves[at].first, leaves[(at + leaves.size() / 2) % leaves.size()].first,
                            how);
  detail::write_page(path, file, page_size, leaves[at].first);
  return leaves[at].second;
}

}  // namespace brolt::test
