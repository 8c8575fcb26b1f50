// Every statement this process runs on SQLite, and the plans SQLite picks for
// them: for checking that the statements on a timer or a page refresh use an
// index on the real schema.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "common/sqlite.h"

namespace brolt::test {

// While it lives, records the text of each statement run on a connection
// opened after it was made (bound values stay ? parameters).
class StatementTrace {
 public:
  StatementTrace();
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::set<std::string> statements() const;
  void clear();

  void record(const char* sql);

 private:
  mutable std::mutex mu_;
  std::set<std::string> statements_;
};

// EXPLAIN QUERY PLAN of `sql` on `db`, one detail line each.
std::string query_plan(Db& db, const std::string& sql);

// The plan walks the whole of `table` (in any order, through any index).
bool scans_table(const std::string& plan, const std::string& table);

}  // namespace brolt::test
