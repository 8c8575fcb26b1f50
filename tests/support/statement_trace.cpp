/*
 * Collects the SQL text run in this process and examines query plans. An automatic extension puts
 * a trace hook on each connection as it opens, and the hook hands the text to the one active
 * StatementTrace.
 */
#include "tests/support/statement_trace.h"

#include <regex>

namespace brolt::test {
namespace {

// There is room for one trace at a time: a second would take over from the first, and the end of
// either clears the pointer.
StatementTrace* g_active = nullptr;
std::mutex g_active_mu;

int on_statement(unsigned, void*, void* stmt, void*) {
  std::lock_guard lock(g_active_mu);
  // The lock is held through record(), so the destructor cannot finish while a statement is being
  // recorded.
  if (g_active) g_active->record(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
  return 0;
}

int on_open(sqlite3* db, const char**, const void*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_statement, nullptr);
  return SQLITE_OK;
}

using Entry = void (*)();

}  // namespace

StatementTrace::StatementTrace() {
  std::lock_guard lock(g_active_mu);
  g_active = this;
  sqlite3_auto_extension(reinterpret_cast<Entry>(on_open));
}

StatementTrace::~StatementTrace() {
  // Connections already open keep their hook, which does nothing once g_active is null.
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(on_open));
  std::lock_guard lock(g_active_mu);
  g_active = nullptr;
}

void StatementTrace::record(const char* sql) {
  if (!sql) return;
  std::lock_guard lock(mu_);
  statements_.insert(sql);
}

std::set<std::string> StatementTrace::statements() const {
  std::lock_guard lock(mu_);
  return statements_;
}

void StatementTrace::clear() {
  std::lock_guard lock(mu_);
  statements_.clear();
}

std::string query_plan(Db& db, const std::string& sql) {
  auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st) return "cannot explain: " + st.error();
  std::string plan;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    plan += st->col_text(3) + "\n";
  }
  return plan;
}

bool scans_table(const std::string& plan, const std::string& table) {
  // "SCAN usage_events" matches, but "SEARCH usage_events USING INDEX ..." and "SCAN
  // usage_events_old" do not. The table's name goes into the pattern as it is.
  return std::regex_search(plan, std::regex("(^|\n)SCAN " + table + "( |\n|$)"));
}

}  // namespace brolt::test
