// What a member of the data group can add to usage.db whose own expressions
// cost what the member likes each time SQLite evaluates them with its own
// limits: a CHECK, a generated column, an index on an expression. Each is
// laid down cheaply, with its rows, and its costly text planted over the
// stored schema afterwards, as another program's plain connection can.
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

// `terms` terms of 100 MB built and rewritten each, as a tester planted
// them: about 0.6 s a term for SQLite with its own limits, a minute for one
// row of a hundred terms, and gigabytes of memory while it runs.
inline std::string costly_sum(const std::string& column, int terms) {
  std::string sum = "(";
  for (int i = 0; i < terms; ++i)
    sum += fmt::format("{}length(replace(printf('%.*c', 100000000 + {} * 0, 'x'), 'x', 'y'))", i ? " + " : "", column);
  return sum + ")";
}

struct CostlyTable {
  const char* name;
  // Plants the member's table into the database at `db`.
  void (*plant)(const fs::path& db);
  // Whether its text passes the programs' limits: a schema they cannot read.
  bool past_limits;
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

// A member's table of 1000 rows with a generated NOT NULL column of a
// hundred costly terms, which a check of that table evaluates for each row.
// Its sum is deeper than the programs' connections parse: for them the
// file's schema is damaged.
inline void plant_costly_generated_column(const fs::path& db) {
  ASSERT_EQ(exec_plain(db,
                       "CREATE TABLE member_cache (a INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                       "SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO member_cache SELECT i FROM n;"),
            "");
  ASSERT_EQ(plant_schema_text(
                db, "member_cache",
                "CREATE TABLE member_cache (a INTEGER, b INTEGER AS (" + costly_sum("a", 100) + " > 0) NOT NULL)"),
            "");
}

// A member's index on usage_events whose key is the same costly sum times
// zero: every row written or deleted evaluates it. Laid down on zero keys,
// which the costly text also gives, so its entries are the rows' own.
inline void plant_costly_index(const fs::path& db) {
  ASSERT_EQ(exec_plain(db, "CREATE INDEX member_index ON usage_events ((id * 0));"), "");
  ASSERT_EQ(plant_schema_text(db, "member_index",
                              "CREATE INDEX member_index ON usage_events ((" + costly_sum("id", 100) + " * 0))"),
            "");
}

// usage_events given a generated NOT NULL column of functions the
// programs' connections still run, each on 4,000 bytes built for the row, as
// many as a schema entry holds within the programs' limits: a check of the
// table evaluates it for each row, about a millisecond, so a check over tens
// of thousands of rows runs for many seconds and ends only by its bound.
inline void plant_slow_usage_column(const fs::path& db) {
  std::string sum;
  for (int group = 0; group < 3; ++group) {
    sum += group ? " + (" : "(";
    for (int i = 0; i < 16; ++i) sum += std::string(i ? " + " : "") + "length(upper(hex(zeroblob(2000 + id * 0))))";
    sum += ")";
  }
  ASSERT_EQ(plant_schema_text(db, "usage_events",
                              "CREATE TABLE usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT, process_name TEXT "
                              "NOT NULL, bytes_sent INTEGER NOT NULL, bytes_received INTEGER NOT NULL, recorded_at "
                              "INTEGER NOT NULL, member_sum INTEGER AS (" +
                                  sum + ") NOT NULL)"),
            "");
}

inline const CostlyTable kCostlyTables[] = {
    {"a CHECK that builds 400 MB per row", &plant_costly_check, false},
    {"a generated column of a hundred 100 MB terms", &plant_costly_generated_column, true},
};

}  // namespace brolt::test
