// Tables a member of the data group can add to usage.db whose own
// expressions cost what the member likes each time SQLite evaluates them:
// a CHECK, a generated column, an index on an expression. Each is laid down
// cheaply, with its rows, and its costly text planted over the stored schema
// afterwards, as another program's plain connection can.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "common/paths.h"
#include "tests/support/plain_sqlite.h"

namespace brolt::test {

// An expression that builds a string of `bytes` bytes for each row (a column
// of the row keeps SQLite from computing it once for all) and yields 1.
inline std::string costly_expression(const std::string& column, int64_t bytes) {
  return fmt::format("(length(printf('%.*c', {} + {} * 0, 'x')) > 0)", bytes, column);
}

struct CostlyTable {
  const char* name;
  // Plants the member's table into the database at `db`.
  void (*plant)(const fs::path& db);
  // Whether a check for damage must evaluate it (and so runs out of time).
  bool checked;
};

// A member's table of 60 rows whose CHECK builds 400 MB per row: a minute
// or more for each read that evaluates it.
inline void plant_costly_check(const fs::path& db) {
  ASSERT_EQ(exec_plain(db,
                       "CREATE TABLE member_notes (a INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < 60) INSERT INTO member_notes SELECT i FROM n;"),
            "");
  ASSERT_EQ(
      plant_schema_text(db, "member_notes",
                        "CREATE TABLE member_notes (a INTEGER, CHECK " + costly_expression("a", 400'000'000) + ")"),
      "");
}

// A member's table of 1000 rows with a generated NOT NULL column that builds
// 20 MB per row, which a check for damage evaluates.
inline void plant_costly_generated_column(const fs::path& db) {
  ASSERT_EQ(exec_plain(db,
                       "CREATE TABLE member_cache (a INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO member_cache SELECT i FROM n;"),
            "");
  ASSERT_EQ(plant_schema_text(db, "member_cache",
                              "CREATE TABLE member_cache (a INTEGER, b INTEGER AS " +
                                  costly_expression("a", 20'000'000) + " NOT NULL)"),
            "");
}

inline const CostlyTable kCostlyTables[] = {
    {"a CHECK that builds 400 MB per row", &plant_costly_check, false},
    {"a generated column that builds 20 MB per row", &plant_costly_generated_column, true},
};

}  // namespace brolt::test
