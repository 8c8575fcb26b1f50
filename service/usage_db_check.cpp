#include "service/usage_db_check.h"

#include <vector>

#include <fmt/format.h>

#include "common/service_log.h"
#include "common/usage_schema.h"

namespace brolt {
namespace {

// Runs `sql` to its end, with `start` bound when given. Only damage met on
// the way is a finding; a busy file or a missing index is none.
std::optional<std::string> read_through(Db& db, const char* sql, std::optional<int64_t> start = std::nullopt) {
  if (auto st = db.prepare(sql)) {
    if (start) st->bind(1, *start);
    (void)st->run();
  }
  return db.damaged() ? std::optional(db.damage_message()) : std::nullopt;
}

}  // namespace

std::optional<std::string> find_damage_at_open(Db& db, bool* ran_out) {
  if (ran_out) *ran_out = false;
  StatementBound bound(db, db.check_bound());
  for (const char* sql :
       {"SELECT COUNT(*) FROM sqlite_schema;", "SELECT MIN(id) FROM usage_events;", "SELECT MAX(id) FROM usage_events;",
        "SELECT MIN(recorded_at) FROM usage_events INDEXED BY idx_usage_events_recorded_at;",
        "SELECT MIN(process_name) FROM usage_events INDEXED BY idx_usage_events_process;",
        "SELECT MIN(recorded_at) FROM usage_events INDEXED BY idx_usage_events_rec_proc;"})
    if (auto found = read_through(db, sql)) return found;
  if (ran_out) *ran_out = bound.ran_out();
  return std::nullopt;
}

std::optional<std::string> find_damage_beside_sum(Db& db, std::optional<int64_t> summed_from, bool* ran_out) {
  if (ran_out) *ran_out = false;
  if (!summed_from) {
    auto found = db.find_damage();
    if (ran_out) *ran_out = db.check_ran_out();
    return found;
  }
  if (db.damaged()) return db.damage_message();
  const auto size = db.file_size();
  if (!size || *size > kWholeCheckMaxBytes) return std::nullopt;

  // One bound for all of it; each table's check has its own, which ends no
  // later.
  StatementBound bound(db, db.check_bound());
  ReadSnapshot snapshot(db);
  // Ours alone: a table another account added is read by neither program.
  std::vector<std::string> tables;
  if (auto st = db.prepare(usage_db_tables_query("usage_events"))) {
    for (auto row = st->step(); row && *row; row = st->step()) tables.push_back(st->col_text(0));
  }
  if (db.damaged()) return db.damage_message();
  for (const std::string& table : tables) {
    if (auto found = db.find_damage_in(table)) return found;
    if (db.check_ran_out()) {
      if (ran_out) *ran_out = true;
      return std::nullopt;
    }
  }

  // TOTAL, not SUM: byte counts too large for an integer end no read early.
  if (auto found = read_through(db,
                                "SELECT TOTAL(bytes_sent + bytes_received) FROM usage_events "
                                "INDEXED BY idx_usage_events_recorded_at WHERE recorded_at < ?1;",
                                summed_from))
    return found;
  for (const char* sql : {"SELECT COUNT(*) FROM usage_events INDEXED BY idx_usage_events_process "
                          "WHERE process_name IS NOT NULL;",
                          "SELECT COUNT(*) FROM usage_events INDEXED BY idx_usage_events_rec_proc "
                          "WHERE recorded_at IS NOT NULL;"})
    if (auto found = read_through(db, sql)) return found;
  if (ran_out) *ran_out = bound.ran_out();
  return std::nullopt;
}

void log_unfinished_check(const Db& db) {
  if (db_statements_stopped()) return;
  append_service_log(fmt::format(
      "The check of usage.db for damage ran out of its {} s: the service goes on, and damage the file may hold is "
      "found by the first statement that meets it.",
      std::chrono::duration_cast<std::chrono::seconds>(db.check_bound()).count()));
}

}  // namespace brolt
