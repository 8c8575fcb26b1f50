/*
 * Holds the list of tables that rows are carried into, and the functions that create each one. The
 * first call to own_tables() builds the list through make_tables(), and own_table() searches it by
 * name. An entry ties a creator to the columns, key, indexes and meeting rule that go with it, so
 * a change to a table's SQL needs the same change in its entry. The creators return the first
 * failed Status and run nothing after it.
 */
#include "service/usage_tables.h"

#include <utility>

#include <fmt/format.h>

#include "common/retention_clock.h"
#include "common/text.h"
#include "common/usage_retention.h"
#include "common/usage_schema.h"
#include "service/outage_reports.h"

namespace brolt {
namespace {

using T = ColumnType;

// Runs the whole shared schema, not one table's part of it. Several entries use it as their
// creator and two more creators call it first, so the SQL has to accept tables that are already
// there.
Status base_tables(Db& db) { return db.exec(kUsageSchemaSql); }

// The schema runs first so that there is a table for has_column to look at. The check is needed
// because SQLite has no "ADD COLUMN IF NOT EXISTS": adding a column that is present is an error,
// and a second call would fail.
Status ping_samples(Db& db) {
  if (auto st = base_tables(db); !st) return st;
  if (!db.has_column("ping_samples", "is_vpn")) return db.exec(kPingVpnColumnSql);
  return {};
}

// Takes the same two steps as ping_samples, in the same order: the schema, then the one column an
// older table may not have.
Status speed_test_results(Db& db) {
  if (auto st = base_tables(db); !st) return st;
  if (!db.has_column("speed_test_results", "source")) return db.exec(kSpeedSourceColumnSql);
  return {};
}

Status quota_alert_history(Db& db) { return db.exec(kQuotaAlertHistorySql); }
Status pruned_usage(Db& db) { return db.exec(kPrunedUsageSql); }
Status pruned_usage_days(Db& db) { return db.exec(kPrunedUsageDaysSql); }
Status pruned_usage_hours(Db& db) { return db.exec(kPrunedUsageHoursSql); }

// The column braces are positional: name, type, not_null, non_negative, defaulted, with the flags
// left out being false. So {"done", T::Integer, true, false, true} is NOT NULL, not checked as a
// byte count, and has a default. The entries keep string_views, which is sound because the names
// are string literals that live as long as the program.
std::vector<OwnTable> make_tables() {
  std::vector<OwnTable> t;
  // At once: the record of files still being carried first (a file set aside
  // while it was carrying another one hands that one on), then the state
  // retention, the alerts and the periods' figures read.
  t.push_back({.name = "carried_from",
               .create = ensure_carried_from_table,
               .columns = {{"source", T::Text, true},
                           {"table_name", T::Text, true},
                           {"set_aside_at", T::Integer, true},
                           {"last_id", T::Integer},
                           {"last_name", T::Text},
                           {"done", T::Integer, true, false, true},
                           {"carried", T::Integer, true, true, true},
                           {"unreadable", T::Integer, true, true, true},
                           {"split_id", T::Integer},
                           {"split_name", T::Text},
                           {"older", T::Integer}},
               .key = {"source", "table_name"},
               .indexes = {{"sqlite_autoindex_carried_from_1", {"source", "table_name"}}},
               .meeting = Meeting::KeepNew,
               .when = CarryTime::AtOnce});
  // The row id is itself the key here, so it is named in `id` and `key` and not among the columns.
  // Only trusted_at is NOT NULL; the other columns may hold null.
  t.push_back({.name = "retention_clock",
               .create = ensure_retention_clock_table,
               .columns = {{"trusted_at", T::Integer, true},
                           {"jump_seen_at", T::Integer},
                           {"jump_last_at", T::Integer},
                           {"jump_held", T::Integer},
                           {"boot_id", T::Text},
                           {"boot_at", T::Integer},
                           {"jump_stepped", T::Integer},
                           {"ceiling_at", T::Integer},
                           {"ran_total", T::Integer},
                           {"doubts", T::Text},
                           {"ceiling_since", T::Integer}},
               .id = "id",
               .key = {"id"},
               .meeting = Meeting::KeepNew,
               .when = CarryTime::AtOnce});
  // No `id` is given, so a carried row gets a new row id and is matched by its text key alone.
  // sqlite_autoindex_<table>_<n> is the name SQLite itself gives the index behind a UNIQUE or
  // PRIMARY KEY constraint; it follows the table's name and must change with it.
  t.push_back({.name = "system_info",
               .create = base_tables,
               .columns = {{"key", T::Text, true}, {"value", T::Text, true}, {"updated_at", T::Integer, true}},
               .key = {"key"},
               .indexes = {{"sqlite_autoindex_system_info_1", {"key"}}},
               .meeting = Meeting::KeepNew,
               .when = CarryTime::AtOnce});
  // The cycle's start is both row id and key, so two files' rows for one cycle meet. With Flags, a
  // row with notified_80 set that meets one with notified_90 set ends with both set.
  t.push_back({.name = "quota_alert_history",
               .create = quota_alert_history,
               .columns = {{"notified_80", T::Integer}, {"notified_90", T::Integer}},
               .id = "cycle_start_ts",
               .key = {"cycle_start_ts"},
               .meeting = Meeting::Flags,
               .when = CarryTime::AtOnce});
  // The hour and day tables differ only in their first column, whose name the loop below fills in
  // on its own copy. The order matters: a table without a row id must have its integer key column
  // first and its text key column second.
  const std::vector<OwnColumn> pruned_by_span = {{"", T::Integer, true},
                                                 {"process_name", T::Text, true},
                                                 {"bytes_sent", T::Integer, true, true},
                                                 {"bytes_received", T::Integer, true, true},
                                                 {"last_at", T::Integer, true}};
  using Create = Status (*)(Db&);
  // Both tuples must have exactly the same type for the braced list to compile, so a further span
  // table needs the same four kinds of value in this order.
  for (const auto& [name, create, span, seconds] :
       {std::tuple{"pruned_usage_hours", Create{pruned_usage_hours}, "hour", int64_t{3600}},
        std::tuple{"pruned_usage_days", Create{pruned_usage_days}, "day", int64_t{86400}}}) {
    // With rowid off there is no `id` to set and no separate index to list: the rows are stored in
    // the order of the primary key itself.
    OwnTable p{.name = name, .create = create, .columns = pruned_by_span, .rowid = false};
    p.columns[0].name = span;
    p.key = {span, "process_name"};
    p.span_time = "last_at";
    p.span_seconds = seconds;
    p.meeting = Meeting::Add;
    p.when = CarryTime::AtOnce;
    t.push_back(std::move(p));
  }
  // These totals have no span and no time column, so the process name alone is the key. With Add,
  // a carried row of 100 bytes sent that meets one of 40 for the same process makes 140.
  t.push_back({.name = "pruned_usage",
               .create = pruned_usage,
               .columns = {{"process_name", T::Text, true},
                           {"bytes_sent", T::Integer, true, true},
                           {"bytes_received", T::Integer, true, true}},
               .key = {"process_name"},
               .indexes = {{"sqlite_autoindex_pruned_usage_1", {"process_name"}}},
               .meeting = Meeting::Add,
               .when = CarryTime::AtOnce});

  // In passes: the rows, in ascending key order.
  t.push_back({.name = "usage_events",
               .create = base_tables,
               .columns = {{"process_name", T::Text, true},
                           {"bytes_sent", T::Integer, true},
                           {"bytes_received", T::Integer, true},
                           {"recorded_at", T::Integer, true}},
               .id = "id",
               .key = {"id"},
               .indexes = {{"idx_usage_events_rec_proc", {"recorded_at", "process_name"}},
                           {"idx_usage_events_recorded_at", {"recorded_at"}},
                           {"idx_usage_events_process", {"process_name"}}},
               .time = "recorded_at",
               .autoincrement = true});
  // From usage_events on, the entries leave `meeting` and `when` at their defaults, Rows and
  // InPasses. is_vpn is marked defaulted because it is NOT NULL and yet may be absent from an
  // older table.
  t.push_back({.name = "ping_samples",
               .create = ping_samples,
               .columns = {{"ping_ms", T::Integer, true},
                           {"jitter_ms", T::Integer, true},
                           {"recorded_at", T::Integer, true},
                           {"is_vpn", T::Integer, true, false, true}},
               .id = "id",
               .key = {"id"},
               .indexes = {{"idx_ping_samples_recorded_at", {"recorded_at"}}},
               .time = "recorded_at",
               .autoincrement = true});
  t.push_back({.name = "throughput_samples",
               .create = base_tables,
               .columns = {{"throughput_kbps", T::Real, true}, {"recorded_at", T::Integer, true}},
               .id = "id",
               .key = {"id"},
               .indexes = {{"idx_throughput_samples_recorded_at", {"recorded_at"}}},
               .time = "recorded_at",
               .autoincrement = true});
  // `source` may be absent from an older table too, but it has no defaulted mark: that mark is for
  // NOT NULL columns, and this one can be null.
  t.push_back({.name = "speed_test_results",
               .create = speed_test_results,
               .columns = {{"download_mbps", T::Real, true},
                           {"upload_mbps", T::Real},
                           {"ping_ms", T::Integer, true},
                           {"jitter_ms", T::Integer, true},
                           {"throttle_status", T::Text, true},
                           {"recorded_at", T::Integer, true},
                           {"source", T::Text}},
               .id = "id",
               .key = {"id"},
               .indexes = {{"idx_speed_test_results_recorded_at", {"recorded_at"}}},
               .time = "recorded_at",
               .autoincrement = true});
  t.push_back({.name = "data_savings_ledger",
               .create = base_tables,
               .columns = {{"source_type", T::Text, true},
                           {"target_name", T::Text, true},
                           {"recorded_at", T::Integer, true},
                           {"estimated_bytes", T::Integer, true},
                           {"is_estimate", T::Integer}},
               .id = "id",
               .key = {"id"},
               .indexes = {{"idx_data_savings_ledger_recorded_at", {"recorded_at"}}},
               .time = "recorded_at",
               .autoincrement = true});
  // The time column is reported_at here, unlike the sample tables' recorded_at. The index names
  // also leave out "history"; they are separate names and can't be derived from the table's.
  t.push_back({.name = "outage_reports_history",
               .create = ensure_outage_history_table,
               .columns = {{"device_id", T::Text, true},
                           {"isp", T::Text},
                           {"city", T::Text},
                           {"district", T::Text},
                           {"country", T::Text},
                           {"issue_type", T::Text, true},
                           {"reported_at", T::Integer, true},
                           {"response_status", T::Text, true},
                           {"dismissed", T::Integer, true, false, true}},
               .id = "id",
               .key = {"id"},
               .indexes = {{"idx_outage_reports_reported_at", {"reported_at"}},
                           {"idx_outage_reports_device_id", {"device_id"}}},
               .time = "reported_at",
               .autoincrement = true});
  return t;
}

}  // namespace

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so each later column is checked
// and added by itself. On a new table all three are found and no ALTER runs; after a failure part
// way, the next call adds just what is still missing. The added columns have no default, so rows
// already there read NULL in them.
Status ensure_carried_from_table(Db& db) {
  if (auto st = db.exec(kCarriedFromSql); !st) return st;
  // The first element spells out std::pair because it fixes the list's type; the bare braces after
  // it convert to that type.
  for (const auto& [column, type] : {std::pair{"split_id", "INTEGER"}, {"split_name", "TEXT"}, {"older", "INTEGER"}})
    if (!db.has_column("carried_from", column))
      if (auto st = db.exec(fmt::format("ALTER TABLE carried_from ADD COLUMN {} {};", column, type)); !st) return st;
  return {};
}

// The list is built on the first call, and C++ makes that safe when threads race for it. It is
// const and never rebuilt, so references and pointers into it stay good until the program exits.
const std::vector<OwnTable>& own_tables() {
  static const std::vector<OwnTable> tables = make_tables();
  return tables;
}

// Case is ignored because SQLite treats table names that way: "Usage_Events" finds usage_events.
// The result is null for a name not in the list, so callers must check it; otherwise it points
// into the static list and must not be freed.
const OwnTable* own_table(std::string_view name) {
  for (const OwnTable& t : own_tables())
    if (iequals_ascii(t.name, name)) return &t;
  return nullptr;
}

}  // namespace brolt
