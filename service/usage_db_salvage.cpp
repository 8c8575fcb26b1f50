#include "service/usage_db_salvage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/debug_format.h"
#include "common/local_zone.h"
#include "common/service_log.h"
#include "common/text.h"
#include "common/usage_counting.h"
#include "service/readable_rows.h"
#include "service/service_config.h"
#include "service/usage_tables.h"

namespace brolt {

using Steady = std::chrono::steady_clock;

struct Carrying::TableState {
  const OwnTable* table = nullptr;
  CarriedFrom rec;  // as committed
  // The transaction under way: where the table stands in it.
  std::optional<RowKey> at;
  bool older = false;
  int64_t carried = 0;
  int64_t unreadable = 0;
  bool done = false;
  bool touched = false;
  bool ids_read = false;
  std::shared_ptr<const IndexedIds> ids;
  std::unique_ptr<ReadableRows> reader;
  // The statements into the new file, for the columns the old table has,
  // prepared on the connection of the batch.
  std::string insert_sql, same_sql, renumber_sql;
  Stmt insert, same, renumber;
  bool prepared = false;
  // Where a usage row's figures are among the reader's columns, as the sums
  // read them; -1 when it lacks one.
  int name_at = -1, sent_at = -1, received_at = -1, time_at = -1;
};

struct Carrying::Source {
  CarriedFrom rec;  // the file's own row
  // Declared before what reads it: closed after it.
  Db old;
  std::optional<ReadSnapshot> snapshot;
  std::vector<TableState> tables;
  bool open = false;
  Steady::time_point retry_at{};
};

namespace {

constexpr std::string_view kAsidePrefix = "usage.db.corrupt-";
// Foreign tables named one line each, up to this many.
constexpr size_t kNamedForeign = 20;
constexpr int64_t kMinKey = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxKey = std::numeric_limits<int64_t>::max();
// Without a calendar to believe: where the previous cycle begins at the latest.
constexpr int64_t kTwoCycles = 62 * 86400;

std::function<bool(int64_t)>& batch_hook() {
  static std::function<bool(int64_t)> hook;
  return hook;
}

// Only names the service gives files it sets aside: a record another program
// wrote names nothing else.
bool aside_name(std::string_view name) {
  if (!name.starts_with(kAsidePrefix) || name.size() > 64 || name.size() == kAsidePrefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kAsidePrefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// What a file keeps of how its figures are counted while a carrying into it
// goes on: never carried (the new file's are computed afresh), and not
// another program's table either.
bool counting_table(std::string_view name) {
  return iequals_ascii(name, "usage_rows_mark") || iequals_ascii(name, "uncarried_usage_minutes") ||
         iequals_ascii(name, "uncarried_usage_hours") || iequals_ascii(name, "carried_usage_hours");
}

int64_t plus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return a < 0 ? kMinKey : kMaxKey;
  return out;
}

int64_t minus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return a < 0 ? kMinKey : kMaxKey;
  return out;
}

std::string quoted(std::string_view id) { return "\"" + std::string(id) + "\""; }

int refuse_attach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// The file set aside (at `name` in the place's folder), read-only, as SQLite
// advises for a file an attacker may have written: nothing its schema holds
// (a trigger, a view, a function call in a default) runs, and no other file
// can be attached.
Result<Db> open_set_aside(const SharedDbPlace& place, const std::string& name, bool* busy) {
  *busy = false;
  struct stat st {};
  if (::fstatat(place.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail("not a plain file of one name");
  // The open refuses a file the data group could not read: nothing of it is
  // carried into one the group reads.
  auto db = open_shared_db(place.sibling(name), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  sqlite3* raw = db->raw();
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(raw, &refuse_attach, nullptr);
  (void)db->busy_timeout(1000);
  // The schema is read with SQLite's own limits, and an entry that does not
  // parse (another account's text past the limits, or none of SQL) is
  // passed over: a file is often set aside for just that, and our tables
  // beside it are still to be carried. Nothing here can write (read-only,
  // query_only), and writable_schema only lets SQLite pass such entries by;
  // the rows are read with the limits back.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  (void)db->exec("PRAGMA query_only=ON; PRAGMA cell_size_check=ON; PRAGMA writable_schema=ON;");
  std::vector<std::pair<int, int>> limits;
  for (int what : {SQLITE_LIMIT_LENGTH, SQLITE_LIMIT_SQL_LENGTH, SQLITE_LIMIT_EXPR_DEPTH, SQLITE_LIMIT_COLUMN,
                   SQLITE_LIMIT_FUNCTION_ARG, SQLITE_LIMIT_COMPOUND_SELECT})
    limits.emplace_back(what, sqlite3_limit(raw, what, std::numeric_limits<int>::max()));
  // The schema, read now: a file that is no database, or whose every entry
  // is damaged, has nothing to carry.
  auto n = db->query_int64("SELECT COUNT(*) FROM sqlite_schema;");
  for (auto [what, was] : limits) sqlite3_limit(raw, what, was);
  if (!n) {
    // An interrupt (the service's stop) says nothing of the file either.
    const int code = sqlite3_errcode(raw) & 0xff;
    *busy = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_INTERRUPT;
    return fail(n.error());
  }
  return db;
}

struct Listed {
  std::vector<const OwnTable*> ours;
  std::vector<std::string> others;
};

// The file's tables: ours (by name and kind), and the others, which stay.
Result<Listed> list_tables(Db& old) {
  auto st = old.prepare("SELECT name, type, wr FROM pragma_table_list WHERE schema = 'main' ORDER BY name;");
  if (!st) return fail(st.error());
  Listed out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string name = st->col_text(0);
    if (istarts_with_ascii(name, "sqlite_") || counting_table(name)) continue;
    const OwnTable* own = own_table(name);
    if (own && st->col_text(1) == "table" && (st->col_int64(2) != 0) == !own->rowid)
      out.ours.push_back(own);
    else
      out.others.push_back(name);
  }
  std::sort(out.ours.begin(), out.ours.end(), [](const OwnTable* a, const OwnTable* b) { return a < b; });
  return out;
}

int column_at(const ReadableRows& reader, std::string_view name) {
  const auto& cols = reader.columns();
  for (size_t i = 0; i < cols.size(); ++i)
    if (cols[i]->name == name) return static_cast<int>(i);
  return -1;
}

// Whether every column of ours that must hold a value and has no default is
// in the old table: otherwise none of its rows can go into ours.
bool carries_all_required(const ReadableRows& reader) {
  for (const OwnColumn& c : reader.table().columns)
    if (c.not_null && !c.defaulted && column_at(reader, c.name) < 0) return false;
  return true;
}

bool same_value(const ReadValue& a, const ReadValue& b) {
  const auto numeric = [](const ReadValue& v) { return v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT; };
  if (numeric(a) && numeric(b)) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i == b.i;
    const long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.i) : a.d;
    const long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.i) : b.d;
    return x == y;
  }
  return a.type == b.type && a.s == b.s;
}

void bind(sqlite3_stmt* st, int at, const ReadValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: sqlite3_bind_int64(st, at, v.i); break;
    case SQLITE_FLOAT: sqlite3_bind_double(st, at, v.d); break;
    case SQLITE_TEXT: sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_STATIC); break;
    default: sqlite3_bind_null(st, at); break;
  }
}

Result<std::vector<CarriedFrom>> read_record(Db& db) {
  std::vector<CarriedFrom> out;
  auto exists = db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'carried_from';");
  if (!exists) return fail(exists.error());
  if (*exists == 0) return out;
  // A record of the version that carried newest first lacks the split.
  const bool split = db.has_column("carried_from", "older");
  auto st = db.prepare(fmt::format(
      "SELECT source, table_name, set_aside_at, last_id, last_name, done, carried, unreadable, {} FROM carried_from "
      "ORDER BY set_aside_at DESC, source DESC;",
      split ? "split_id, split_name, older" : "NULL, NULL, NULL"));
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    CarriedFrom r{.source = st->col_text(0),
                  .table_name = st->col_text(1),
                  .set_aside_at = st->col_integer(2).value_or(0),
                  .last_id = st->col_integer(3),
                  .last_name = st->col_opt_text(4),
                  .done = st->col_integer(5).value_or(0) != 0,
                  .carried = std::max<int64_t>(0, st->col_integer(6).value_or(0)),
                  .unreadable = std::max<int64_t>(0, st->col_integer(7).value_or(0)),
                  .split_id = st->col_integer(8),
                  .split_name = st->col_opt_text(9),
                  .older = st->col_integer(10).value_or(0) != 0,
                  .newest_first = st->col_null(10)};
    if (!aside_name(r.source) || (!r.table_name.empty() && !own_table(r.table_name))) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Status write_record(Db& db, const CarriedFrom& r, bool replace) {
  auto st = db.prepare_cached(
      replace ? "INSERT INTO carried_from (source, table_name, set_aside_at, last_id, last_name, done, carried, "
                "unreadable, split_id, split_name, older) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                "ON CONFLICT (source, table_name) DO UPDATE SET last_id = excluded.last_id, last_name = "
                "excluded.last_name, done = excluded.done, carried = excluded.carried, unreadable = "
                "excluded.unreadable, split_id = excluded.split_id, split_name = excluded.split_name, older = "
                "excluded.older;"
              : "INSERT OR IGNORE INTO carried_from (source, table_name, set_aside_at, last_id, last_name, done, "
                "carried, unreadable, split_id, split_name, older) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                "?11);");
  if (!st) return fail(st.error());
  (*st)->bind_all(r.source, r.table_name, r.set_aside_at, r.last_id, r.last_name, int64_t{r.done}, r.carried,
                  r.unreadable, r.split_id, r.split_name);
  if (r.newest_first)
    (*st)->bind(11, nullptr);
  else
    (*st)->bind(11, int64_t{r.older});
  return (*st)->run();
}

// Whether no file of ours is left in the record.
Result<bool> record_empty(Db& db) {
  auto record = read_record(db);
  if (!record) return fail(record.error());
  return record->empty();
}

// A file's record goes, with the sums when it was the last.
Status drop_record(Db& db, const std::string& source) {
  auto del = db.prepare("DELETE FROM carried_from WHERE source = ?1;");
  if (!del) return fail(del.error());
  if (auto st = del->bind(1, source).run(); !st) return st;
  auto empty = record_empty(db);
  if (!empty) return fail(empty.error());
  return *empty ? end_carried_rows(db) : Status{};
}

// The new file's AUTOINCREMENT counter of `table` raised to `to`: the rows
// the programs write meanwhile take ids above every carried one.
Status raise_sequence(Db& db, std::string_view table, int64_t to) {
  auto add = db.prepare_cached(
      "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE "
      "name = ?1);");
  if (!add) return fail(add.error());
  (*add)->bind_all(table, to);
  if (auto st = (*add)->run(); !st) return st;
  auto raise = db.prepare_cached("UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2;");
  if (!raise) return fail(raise.error());
  (*raise)->bind_all(table, to);
  return (*raise)->run();
}

std::optional<int64_t> old_sequence(Db& old, std::string_view table) {
  auto st = old.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1;");
  if (!st) return std::nullopt;
  st->bind(1, table);
  if (!st->step().value_or(false)) return std::nullopt;
  return st->col_integer(0);
}

// Where the run of the live and the previous cycle's rows begins: the key
// of the first row at or after `from` by the table's time index (a wrong
// answer off a damaged page only changes which rows go first); past every
// key when no row lies there; none when the index cannot tell, the rows then
// going in one run.
std::optional<int64_t> split_key(Db& old, const OwnTable& table, int64_t from) {
  if (table.time.empty() || !table.rowid) return std::nullopt;
  auto st = old.prepare(fmt::format("SELECT rowid FROM {0} WHERE {1} >= ?1 ORDER BY {1}, rowid LIMIT 1;",
                                    quoted(table.name), quoted(table.time)));
  if (!st) return std::nullopt;
  st->bind(1, from);
  auto row = st->step();
  if (!row) return std::nullopt;
  if (!*row) return kMaxKey;
  return st->col_integer(0);
}

// The split a table's runs go by: a table without row ids is read in one
// run, but below the key a version that carried newest first got to.
std::optional<RowKey> split_of(const Carrying::TableState& t) {
  if (!t.rec.split_id || (!t.table->rowid && !t.older)) return std::nullopt;
  return RowKey{*t.rec.split_id, t.rec.split_name.value_or("")};
}

// Where a run starts and ends: the cycle's run from the split up, then the
// keys below it.
std::pair<std::optional<RowKey>, std::optional<RowKey>> run_bounds(const Carrying::TableState& t, bool older,
                                                                   const std::optional<RowKey>& at) {
  const std::optional<RowKey> split = split_of(t);
  if (older) return {at, split};
  if (at || !split || split->id == kMinKey) return {at, std::nullopt};
  return {RowKey{split->id - 1, {}}, std::nullopt};
}

}  // namespace

Status record_set_aside(Db& fresh, const std::string& aside, int64_t now) {
  if (auto st = ensure_carried_from_table(fresh); !st) return st;
  return write_record(fresh, CarriedFrom{.source = aside, .set_aside_at = now}, false);
}

CarryStart carry_start_now(Clock& clock) {
  const BroltConfig cfg = load_service_config();
  CarryStart start;
  start.cycles_from = clock.unix_secs() - kTwoCycles;
  if (auto checked = clock.calendar_unix_secs()) {
    const uint32_t day = billing_cycle_day(cfg);
    const int64_t live = billing_cycle_bounds(*checked, day, local_zone()).start.unix;
    start.cycles_from = billing_cycle_bounds(live - 1, day, local_zone()).start.unix;
  }
  return start;
}

void Carrying::set_batch_hook(std::function<bool(int64_t)> go_on) { batch_hook() = std::move(go_on); }

Carrying::Carrying(const SharedDbPlace& place, const CarryStart& start) : place_(place), start_(start) {}
Carrying::~Carrying() = default;

Status Carrying::lay_down(Db& fresh, const SharedDbPlace& place, const CarryStart& start,
                          const std::optional<std::string>& aside, const std::string& read_at, int64_t now,
                          const std::vector<CarriedFrom>& handed, std::vector<std::string>& lines) {
  {
    auto tx = Transaction::begin(fresh, true);
    if (!tx) return fail(tx.error());
    if (auto st = ensure_carried_from_table(fresh); !st) return st;
    if (aside)
      if (auto st = record_set_aside(fresh, *aside, now); !st) return st;
    for (const CarriedFrom& r : handed)
      if (auto st = write_record(fresh, r, false); !st) return st;
    if (auto st = tx->commit(); !st) return st;
  }
  // Nobody waits on the new file before it has the name: no batch needs to
  // end early.
  CarryStart building = start;
  building.batch_time = std::chrono::hours(24);
  Carrying c(place, building);
  c.lines_ = &lines;
  if (aside) c.read_at_[*aside] = read_at;
  // The small tables at once; a file set aside while it carried another one
  // hands that one on through its record, taken up in turn.
  for (int round = 0; round < 8 && c.open_sources(fresh); ++round) {
    for (;;) {
      auto more = c.batch(fresh, /*at_once=*/true);
      if (!more) return fail(more.error());
      if (!*more) break;
    }
  }
  if (!std::any_of(c.sources_.begin(), c.sources_.end(), [](const auto& s) { return s->open; })) return {};
  return c.lay_down_sums(fresh, aside);
}

std::unique_ptr<Carrying> Carrying::take_up(Db& db, const SharedDbPlace& place, const CarryStart& start) {
  std::unique_ptr<Carrying> c(new Carrying(place, start));
  auto record = read_record(db);
  if (!record) {
    c->say_once(fmt::format("Carrying waits: {}", record.error()));
    return nullptr;
  }
  for (int round = 0; round < 8 && c->open_sources(db); ++round) {
    for (;;) {
      auto more = c->batch(db, /*at_once=*/true);
      if (!more) {
        c->say_once(fmt::format("Carrying waits: {}", more.error()));
        break;
      }
      if (!*more) break;
      std::this_thread::sleep_for(c->start_.rest);
    }
  }
  auto mark = read_usage_rows_mark(db);
  if (!mark) {
    c->say_once(fmt::format("Carrying waits: {}", mark.error()));
  } else if (!c->sources_.empty()) {
    c->carried_below_ = mark->carried_below;
    // A record of the version that carried newest first: the rows it had
    // carried count with the sums from now on.
    if (!c->carried_below_ &&
        std::any_of(c->sources_.begin(), c->sources_.end(), [](const auto& s) { return s->open; }))
      if (auto st = c->lay_down_sums(db); !st) c->say_once(fmt::format("Carrying waits: {}", st.error()));
  } else if (mark->carried_below) {
    // Sums no record stands for: the rows count.
    auto tx = Transaction::begin(db, true);
    auto empty = tx ? record_empty(db) : Result<bool>(false);
    if (tx && empty && *empty && end_carried_rows(db)) (void)tx->commit();
  }
  if (c->sources_.empty()) return nullptr;
  return c;
}

bool Carrying::open_sources(Db& db) {
  auto record = read_record(db);
  if (!record) {
    say_once(fmt::format("Carrying waits: {}", record.error()));
    return false;
  }
  bool opened = false;
  std::vector<std::string> names;
  for (const CarriedFrom& r : *record)
    if (std::find(names.begin(), names.end(), r.source) == names.end()) names.push_back(r.source);
  for (const std::string& name : names) {
    auto known = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s->rec.source == name; });
    if (known != sources_.end() && ((*known)->open || Steady::now() < (*known)->retry_at)) continue;
    auto s = std::make_unique<Source>();
    std::vector<CarriedFrom> rows;
    for (const CarriedFrom& r : *record) {
      if (r.source != name) continue;
      if (r.table_name.empty())
        s->rec = r;
      else
        rows.push_back(r);
    }
    s->rec.source = name;
    s->rec.table_name.clear();
    if (s->rec.set_aside_at == 0 && !rows.empty()) s->rec.set_aside_at = rows.front().set_aside_at;
    const auto wait = [&](const std::string& why) {
      s->retry_at = Steady::now() + kCarryRetry;
      say_once(fmt::format("Carrying the rows of {} waits: {}", name, why));
      if (known == sources_.end())
        sources_.push_back(std::move(s));
      else
        *known = std::move(s);
    };

    bool busy = false;
    const auto at = read_at_.find(name);
    auto old = open_set_aside(place_, at != read_at_.end() ? at->second : name, &busy);
    if (!old && busy) {
      wait(old.error());
      continue;
    }
    std::optional<Listed> listed;
    if (old) {
      s->old = std::move(*old);
      s->snapshot.emplace(s->old);
      if (auto l = list_tables(s->old)) {
        listed = std::move(*l);
      } else if ((sqlite3_errcode(s->old.raw()) & 0xff) == SQLITE_INTERRUPT) {
        // The stop cut the listing short: its record stays for the next start.
        say_once(fmt::format("Carrying the rows of {} waits: {}", name, l.error()));
        continue;
      } else {
        old = fail(l.error());
      }
    }
    if (!old) {
      // Nothing of it can be read: its record goes, the file stays as it is.
      auto tx = Transaction::begin(db, true);
      if (tx && drop_record(db, name) && tx->commit())
        say(fmt::format("Carried no rows of {} into the new usage.db: nothing of it can be read ({}).", name,
                        old.error()));
      if (known != sources_.end()) sources_.erase(known);
      continue;
    }

    const bool first = rows.empty();
    std::vector<bool> split_due;
    for (const OwnTable* own : listed->ours) {
      TableState t;
      t.table = own;
      t.rec = CarriedFrom{.source = name, .table_name = std::string(own->name), .set_aside_at = s->rec.set_aside_at};
      bool split = first;
      if (!first) {
        auto r =
            std::find_if(rows.begin(), rows.end(), [&](const CarriedFrom& r) { return r.table_name == own->name; });
        if (r == rows.end()) continue;
        t.rec = *r;
        if (t.rec.newest_first && !t.rec.done) {
          // Every key from its last one up went in newest first: the keys
          // below it follow, from the lowest up; a table it had not begun
          // starts anew.
          split = !t.rec.last_id;
          if (t.rec.last_id) {
            t.rec.split_id = t.rec.last_id;
            t.rec.split_name = own->rowid ? std::nullopt : t.rec.last_name;
            t.rec.older = true;
            t.rec.last_id.reset();
            t.rec.last_name.reset();
          }
        }
      }
      t.done = t.rec.done;
      t.carried = t.rec.carried;
      t.unreadable = t.rec.unreadable;
      t.older = t.rec.older;
      if (t.rec.last_id) t.at = RowKey{*t.rec.last_id, t.rec.last_name.value_or("")};
      s->tables.push_back(std::move(t));
      split_due.push_back(split);
    }

    // The ids the indexes list and where the cycle's rows begin, read before
    // the write lock is taken: a big file's take seconds.
    for (size_t i = 0; i < s->tables.size(); ++i) {
      TableState& t = s->tables[i];
      if (t.done) continue;
      if (split_due[i]) {
        t.rec.split_id = split_key(s->old, *t.table, start_.cycles_from);
        t.rec.split_name.reset();
        t.rec.older = false;
        t.rec.newest_first = false;
      }
      if (!t.table->autoincrement) continue;
      if (auto ids = IndexedIds::first_whole(s->old, *t.table)) t.ids = std::make_shared<IndexedIds>(std::move(*ids));
      t.ids_read = true;
    }
    // What the reads above gave is not whole once the stop cut them short:
    // nothing of it is written.
    if (db_statements_stopped()) continue;
    // Its tables laid down from our definitions and its record's rows: one
    // transaction.
    auto tx = Transaction::begin(db, true);
    if (!tx) {
      wait(tx.error());
      continue;
    }
    bool written = static_cast<bool>(ensure_carried_from_table(db));
    for (TableState& t : s->tables) {
      if (t.done) continue;
      written = written && t.table->create(db);
      if (first || t.rec.newest_first || split_due[static_cast<size_t>(&t - s->tables.data())]) {
        t.rec.newest_first = false;
        written = written && write_record(db, t.rec, true);
      }
    }
    if (!written || !tx->commit()) {
      wait(db.errmsg());
      continue;
    }
    if (first) {
      say(fmt::format(
          "Carrying the rows of {} into the new usage.db: in key order, the live and the previous billing cycle "
          "before the rest, in short batches.",
          name));
      size_t named = 0;
      for (const std::string& other : listed->others)
        if (named++ < kNamedForeign)
          say(fmt::format("{} holds a table that is not one of ours, left there: {}.", name, debug_quote(other)));
      if (listed->others.size() > kNamedForeign)
        say(fmt::format("{} holds {} more tables that are not ours, left there.", name,
                        listed->others.size() - kNamedForeign));
    } else {
      int64_t so_far = 0;
      bool under_way = false;
      for (const TableState& t : s->tables) {
        so_far = plus(so_far, t.rec.carried);
        under_way = under_way || (t.table->when == CarryTime::InPasses && (t.rec.last_id || t.rec.older || t.done));
      }
      if (under_way)
        say(fmt::format("Carrying the rows of {} into usage.db goes on: {} rows carried so far.", name, so_far));
    }
    s->open = true;
    opened = true;
    if (known != sources_.end()) {
      *known = std::move(s);
    } else {
      sources_.push_back(std::move(s));
    }
  }
  std::stable_sort(sources_.begin(), sources_.end(),
                   [](const auto& a, const auto& b) { return a->rec.set_aside_at > b->rec.set_aside_at; });
  return opened;
}

namespace {

// The table a batch takes next: the small tables first; then every table's
// rows of the live and the previous cycle, the newest file first; then the
// rest.
Carrying::TableState* pick(std::vector<std::unique_ptr<Carrying::Source>>& sources, bool at_once) {
  for (int round = 0; round < 3; ++round)
    for (auto& s : sources) {
      if (!s->open) continue;
      for (Carrying::TableState& t : s->tables) {
        if (t.done) continue;
        const bool small = t.table->when == CarryTime::AtOnce;
        if (round == 0 && small) return &t;
        if (at_once) continue;
        if (round == 1 && !small && !t.older) return &t;
        if (round == 2 && !small) return &t;
      }
    }
  return nullptr;
}

bool all_done(const Carrying::Source& s) {
  return s.open && std::all_of(s.tables.begin(), s.tables.end(), [](const Carrying::TableState& t) { return t.done; });
}

// A usage row as the sums count it and the carried count follows it: its
// name, bytes and time as read, at the reader's columns given, when the
// table has them all.
template <class Sums>
void count_usage_row(int name, int sent, int received, int time, const ReadRow& row, Sums& sums) {
  if (name < 0 || sent < 0 || received < 0 || time < 0) return;
  sums.add(row.values[static_cast<size_t>(name)].s, row.values[static_cast<size_t>(sent)].i,
           row.values[static_cast<size_t>(received)].i, row.values[static_cast<size_t>(time)].i);
}

void count_usage_row(const Carrying::TableState& t, const ReadRow& row, CarriedSums& sums) {
  count_usage_row(t.name_at, t.sent_at, t.received_at, t.time_at, row, sums);
}

// The statements that put a row of the old table into ours, for the columns
// the old table has (?2 on; ?1 the row id), by how the two rows meet.
void make_statements(Carrying::TableState& t, const std::vector<const OwnColumn*>& columns) {
  std::string cols, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    cols += (i ? ", " : "") + quoted(columns[i]->name);
    marks += fmt::format("{}?{}", i ? ", " : "", i + 2);
  }
  const OwnTable& table = *t.table;
  const std::string name = quoted(table.name);
  const std::string into = table.id.empty()
                               ? fmt::format("{} ({}) VALUES ({})", name, cols, marks)
                               : fmt::format("{} ({}, {}) VALUES (?1, {})", name, quoted(table.id), cols, marks);
  t.same_sql.clear();
  t.renumber_sql.clear();
  switch (table.meeting) {
    case Meeting::Rows:
      t.insert_sql = fmt::format("INSERT OR IGNORE INTO {};", into);
      t.same_sql = fmt::format("SELECT {} FROM {} WHERE rowid = ?1;", cols, name);
      t.renumber_sql = fmt::format("INSERT INTO {} ({}) VALUES ({});", name, cols, marks);
      break;
    case Meeting::KeepNew: t.insert_sql = fmt::format("INSERT OR IGNORE INTO {};", into); break;
    case Meeting::Add:
    case Meeting::Flags: {
      std::string key, set;
      for (std::string_view k : table.key) key += (key.empty() ? "" : ", ") + quoted(k);
      for (const OwnColumn* c : columns) {
        if (std::find(table.key.begin(), table.key.end(), c->name) != table.key.end()) continue;
        const std::string n = quoted(c->name);
        std::string v;
        if (table.meeting == Meeting::Flags)
          v = fmt::format("MAX(COALESCE({0}, 0), COALESCE(excluded.{0}, 0))", n);
        else if (c->non_negative)
          v = fmt::format("CAST(MIN({0} + excluded.{0}, 9.2e18) AS INTEGER)", n);
        else if (c->name == table.span_time)
          v = fmt::format("MAX({0}, excluded.{0})", n);
        else
          continue;
        set += fmt::format("{}{} = {}", set.empty() ? "" : ", ", n, v);
      }
      t.insert_sql = fmt::format("INSERT INTO {} ON CONFLICT ({}) DO UPDATE SET {};", into, key, set);
      break;
    }
  }
}

}  // namespace

bool Carrying::open_reader(Source& source, TableState& t) {
  if (!t.ids_read) {
    if (auto ids = IndexedIds::first_whole(source.old, *t.table)) t.ids = std::make_shared<IndexedIds>(std::move(*ids));
    t.ids_read = true;
  }
  const auto [after, until] = run_bounds(t, t.older, t.at);
  auto reader = ReadableRows::open(source.old, *t.table, after, t.ids, until);
  if (!reader || !carries_all_required(**reader)) return false;
  t.reader = std::move(*reader);
  make_statements(t, t.reader->columns());
  t.prepared = false;
  if (t.table->name == "usage_events") {
    t.name_at = column_at(*t.reader, "process_name");
    t.sent_at = column_at(*t.reader, "bytes_sent");
    t.received_at = column_at(*t.reader, "bytes_received");
    t.time_at = column_at(*t.reader, "recorded_at");
  }
  return true;
}

Status Carrying::prepare_writes(Db& db, TableState& t) {
  for (auto [stmt, sql] : {std::pair{&t.insert, &t.insert_sql}, std::pair{&t.same, &t.same_sql},
                           std::pair{&t.renumber, &t.renumber_sql}}) {
    *stmt = Stmt();
    if (sql->empty()) continue;
    auto st = db.prepare(*sql);
    if (!st) return fail(st.error());
    *stmt = std::move(*st);
  }
  t.prepared = true;
  return {};
}

Result<bool> Carrying::batch(Db& db, bool at_once) {
  if (prepared_on_ != db.raw()) {
    // Another connection (a copy of the file took the name): the statements
    // go with the old one.
    for (auto& s : sources_)
      for (TableState& u : s->tables) {
        u.insert = Stmt();
        u.same = Stmt();
        u.renumber = Stmt();
        u.prepared = false;
      }
    prepared_on_ = db.raw();
  }
  TableState* t = pick(sources_, at_once);
  if (!t && std::none_of(sources_.begin(), sources_.end(), [](const auto& s) { return all_done(*s); })) return false;
  auto tx = Transaction::begin(db, /*immediate=*/true);
  if (!tx) return fail(tx.error());
  const Steady::time_point began = Steady::now();
  const auto revert = [&] {
    for (auto& s : sources_)
      for (TableState& u : s->tables) {
        if (!u.touched) continue;
        u.touched = false;
        u.done = u.rec.done;
        u.older = u.rec.older;
        u.carried = u.rec.carried;
        u.unreadable = u.rec.unreadable;
        u.at = u.rec.last_id ? std::optional(RowKey{*u.rec.last_id, u.rec.last_name.value_or("")}) : std::nullopt;
        u.reader.reset();
      }
  };
  const auto source_of = [&](const TableState* table) {
    for (auto& s : sources_)
      if (!s->tables.empty() && table >= s->tables.data() && table < s->tables.data() + s->tables.size())
        return s.get();
    return static_cast<Source*>(nullptr);
  };
  // Files done before this batch: those done in it between passes leave
  // the record with the next one.
  std::vector<const Source*> done_before;
  for (const auto& s : sources_)
    if (all_done(*s)) done_before.push_back(s.get());
  int64_t rows = 0;
  ReadRow row;
  // What this batch brings in of the rows the sums count.
  CarriedSums brought;
  while (t && Steady::now() - began < start_.batch_time) {
    t->touched = true;
    if (!t->reader && !open_reader(*source_of(t), *t)) {
      // No longer a table of ours to read (the file changed), or one whose
      // rows lack a column ours must have.
      t->done = true;
      t = pick(sources_, at_once);
      continue;
    }
    if (!t->prepared)
      if (auto st = prepare_writes(db, *t); !st) {
        revert();
        return fail(st.error());
      }
    auto got = t->reader->next(row);
    if (!got) {
      revert();
      return fail(got.error());
    }
    if (*got == ReadableRows::Got::End) {
      t->reader.reset();
      // The cycle's run is over: the keys below its split follow.
      if (!t->older && split_of(*t)) {
        t->older = true;
        t->at.reset();
      } else {
        t->done = true;
      }
      t = pick(sources_, at_once);
      continue;
    }
    t->at = row.key;
    if (*got == ReadableRows::Got::Unreadable) {
      t->unreadable = plus(t->unreadable, row.ids);
      continue;
    }
    bool carried = false, there = false;
    if (auto st = write(db, *t, row, carried, there); !st) {
      revert();
      return fail(st.error());
    }
    if (there) count_usage_row(*t, row, brought);
    if (carried && t->table->name != "carried_from") t->carried = plus(t->carried, 1);
    ++rows;
    if (!at_once && batch_hook() && !batch_hook()(rows)) break;
  }
  for (auto& s : sources_)
    for (TableState& u : s->tables) {
      if (!u.touched) continue;
      CarriedFrom r = u.rec;
      r.last_id = u.at ? std::optional(u.at->id) : std::nullopt;
      r.last_name = u.at && !u.table->rowid ? std::optional(u.at->name) : std::nullopt;
      r.done = u.done;
      r.older = u.older;
      r.carried = u.carried;
      r.unreadable = u.unreadable;
      if (auto st = write_record(db, r, true); !st) {
        revert();
        return fail(st.error());
      }
    }
  if (auto st = add_carried_rows(db, brought); !st) {
    revert();
    return fail(st.error());
  }
  // A file whose every table is done leaves the record; the last file takes
  // the sums with it, what the rows carried do not cover going into
  // retention's sums (end_carried_rows). Between passes that is a batch of
  // its own after the file's last rows, so the write lock is never held for
  // both.
  std::vector<Source*> finished;
  for (auto& s : sources_) {
    if (!all_done(*s)) continue;
    if (!at_once && rows > 0 && std::find(done_before.begin(), done_before.end(), s.get()) == done_before.end())
      continue;
    auto del = db.prepare("DELETE FROM carried_from WHERE source = ?1;");
    if (!del || !del->bind(1, s->rec.source).run()) {
      revert();
      return fail(db.errmsg());
    }
    finished.push_back(s.get());
  }
  bool last = false;
  if (!finished.empty()) {
    auto empty = record_empty(db);
    if (!empty) {
      revert();
      return fail(empty.error());
    }
    last = *empty;
    if (last)
      if (auto st = end_carried_rows(db); !st) {
        revert();
        return fail(st.error());
      }
  }
  if (auto st = tx->commit(); !st) {
    revert();
    return fail(st.error());
  }
  for (auto& s : sources_)
    for (TableState& u : s->tables) {
      if (!u.touched) continue;
      u.touched = false;
      u.rec.last_id = u.at ? std::optional(u.at->id) : std::nullopt;
      u.rec.last_name = u.at && !u.table->rowid ? std::optional(u.at->name) : std::nullopt;
      u.rec.done = u.done;
      u.rec.older = u.older;
      u.rec.carried = u.carried;
      u.rec.unreadable = u.unreadable;
    }
  for (Source* s : finished) {
    int64_t carried = 0, unreadable = 0;
    for (const TableState& u : s->tables) {
      carried = plus(carried, u.rec.carried);
      unreadable = plus(unreadable, u.rec.unreadable);
    }
    say(fmt::format("Carried {} rows of {} into the new usage.db; {} could not be read.", carried, s->rec.source,
                    unreadable));
    std::erase_if(sources_, [&](const auto& p) { return p.get() == s; });
  }
  return pick(sources_, at_once) != nullptr;
}

// A free id among the spare ones, for a usage row whose own id a program
// took in the new file.
Result<int64_t> Carrying::spare_id(Db& db) {
  if (!carried_below_ || *carried_below_ < 1) return 0;
  const int64_t last = *carried_below_;
  int64_t want = std::max({next_spare_, last - kCarrySpareIds + 1, int64_t{1}});
  auto st = db.prepare_cached("SELECT id FROM usage_events WHERE id >= ?1 AND id <= ?2 ORDER BY id;");
  if (!st) return fail(st.error());
  (*st)->bind_all(want, last);
  bool free = false;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return fail(row.error());
    if (!*row || (*st)->col_int64(0) != want) {
      free = true;
      break;
    }
    if (want == last) break;
    ++want;
  }
  (*st)->reset();
  if (!free) return 0;
  next_spare_ = want == last ? last : want + 1;
  return want;
}

Status Carrying::write(Db& db, TableState& t, const ReadRow& row, bool& carried, bool& there) {
  carried = false;
  there = false;
  const auto bind_row = [&](Stmt& st, std::optional<int64_t> id) {
    sqlite3_stmt* raw = st.raw();
    sqlite3_reset(raw);
    if (id) sqlite3_bind_int64(raw, 1, *id);
    for (size_t i = 0; i < row.values.size(); ++i) bind(raw, static_cast<int>(i) + 2, row.values[i]);
  };
  const auto run = [&](Stmt& st) -> Status {
    const int rc = sqlite3_step(st.raw());
    sqlite3_reset(st.raw());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(db.errmsg());
    carried = sqlite3_changes(db.raw()) > 0;
    there = carried;
    return {};
  };
  // A row of the record hands on only what names a file set aside, and a
  // table of ours.
  if (t.table->name == "carried_from") {
    const int source = column_at(*t.reader, "source"), table = column_at(*t.reader, "table_name");
    if (source < 0 || table < 0) return {};
    const std::string& named = row.values[static_cast<size_t>(table)].s;
    if (!aside_name(row.values[static_cast<size_t>(source)].s) || (!named.empty() && !own_table(named))) return {};
  }
  bind_row(t.insert, t.table->id.empty() ? std::nullopt : std::optional(row.key.id));
  if (auto st = run(t.insert); !st) return st;
  if (carried || t.table->meeting != Meeting::Rows) return {};
  // The id is taken: by this very row (carried before), or by another.
  sqlite3_stmt* same = t.same.raw();
  sqlite3_reset(same);
  sqlite3_bind_int64(same, 1, row.key.id);
  const int rc = sqlite3_step(same);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(same);
    if (rc == SQLITE_DONE) return {};  // refused otherwise (a constraint): not carried
    return fail(db.errmsg());
  }
  bool equal = true;
  for (size_t i = 0; i < row.values.size() && equal; ++i) {
    ReadValue v;
    v.type = sqlite3_column_type(same, static_cast<int>(i));
    v.i = sqlite3_column_int64(same, static_cast<int>(i));
    v.d = sqlite3_column_double(same, static_cast<int>(i));
    if (v.type == SQLITE_TEXT) v.s = t.same.col_text(static_cast<int>(i));
    equal = same_value(v, row.values[i]);
  }
  sqlite3_reset(same);
  // The very row, there already: in the file as a carried one is.
  there = equal;
  if (equal) return {};
  // Another row took the id. A usage row goes in under a spare id, which the
  // readers count through the sums until the carrying ends.
  if (t.table->name == "usage_events") {
    auto spare = spare_id(db);
    if (!spare) return fail(spare.error());
    if (*spare > 0) {
      bind_row(t.insert, *spare);
      return run(t.insert);
    }
  }
  bind_row(t.renumber, std::nullopt);
  return run(t.renumber);
}

// The counters raised and the sums of the usage rows still to carry, in one
// transaction: every row the batches will carry, read as they will read it,
// and the rows of the new file with ids up to the mark (the carried rows
// of a record that had no sums), which the carried count starts from.
// Nothing is laid down when a read fails. `aside`, the file set aside for
// the new one, may have been in the middle of a carrying of its own: what
// its sums counted that it neither carried nor can be read in the files it
// hands on any more goes into retention's sums now, as its own carrying's
// end would have put it.
Status Carrying::lay_down_sums(Db& db, const std::optional<std::string>& aside) {
  UncarriedSums sums;
  CarriedSums handed;
  Source* aside_source = nullptr;
  std::map<const OwnTable*, int64_t> highest;
  for (auto& s : sources_) {
    if (!s->open) continue;
    const bool is_aside = aside && s->rec.source == *aside;
    if (is_aside) aside_source = s.get();
    for (TableState& t : s->tables) {
      if (t.done || t.table->when != CarryTime::InPasses) continue;
      int64_t high =
          std::max(old_sequence(s->old, t.table->name).value_or(0), t.ids ? t.ids->highest().value_or(0) : int64_t{0});
      const bool usage = t.table->name == "usage_events";
      for (const bool older : {false, true}) {
        if (older && !t.older && !split_of(t)) continue;
        if (!older && t.older) continue;
        const auto [after, until] = run_bounds(t, older, older == t.older ? t.at : std::nullopt);
        auto reader = ReadableRows::open(s->old, *t.table, after, t.ids, until);
        if (!reader || !carries_all_required(**reader)) break;
        const int name = column_at(**reader, "process_name"), sent = column_at(**reader, "bytes_sent"),
                  received = column_at(**reader, "bytes_received"), time = column_at(**reader, "recorded_at");
        ReadRow row;
        for (;;) {
          auto got = (*reader)->next(row);
          if (!got) return fail(got.error());
          if (*got == ReadableRows::Got::End) break;
          if (*got != ReadableRows::Got::Row) continue;
          high = std::max(high, row.key.id);
          if (!usage) continue;
          count_usage_row(name, sent, received, time, row, sums);
          if (aside && !is_aside) count_usage_row(name, sent, received, time, row, handed);
        }
      }
      highest[t.table] = std::max(highest[t.table], high);
    }
  }
  // What the file set aside still had to carry and counted through its sums,
  // less what it carried and what is still there to carry: rows deleted
  // meanwhile. Unknown (an older version's carrying, a damaged table): none.
  std::optional<HourShortfall> shortfall;
  if (aside_source)
    if (auto read = read_carry_shortfall(aside_source->old); read && *read) {
      shortfall = std::move(*read);
      for (const auto& [key, b] : handed.hours())
        if (auto it = shortfall->find(key); it != shortfall->end()) {
          it->second.sent = minus(it->second.sent, b.sent);
          it->second.received = minus(it->second.received, b.received);
        }
    }
  const OwnTable* usage = own_table("usage_events");
  const int64_t carried_below = plus(highest[usage], kCarrySpareIds);
  auto tx = Transaction::begin(db, true);
  if (!tx) return fail(tx.error());
  for (const auto& [table, high] : highest) {
    if (!table->autoincrement) continue;
    if (auto st = table->create(db); !st) return st;
    if (auto st = raise_sequence(db, table->name, table == usage ? carried_below : high); !st) return st;
  }
  if (auto st = usage->create(db); !st) return st;
  CarriedSums mine;
  auto rows = db.prepare(
      "SELECT process_name, bytes_sent, bytes_received, recorded_at FROM usage_events WHERE id <= ?1 ORDER BY id;");
  if (!rows) return fail(rows.error());
  rows->bind(1, carried_below);
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    sums.add(rows->col_text(0), rows->col_int64(1), rows->col_int64(2), rows->col_int64(3));
    mine.add(rows->col_text(0), rows->col_int64(1), rows->col_int64(2), rows->col_int64(3));
  }
  *rows = Stmt();
  if (auto st = begin_carried_rows(db, carried_below, sums, mine); !st) return st;
  if (shortfall)
    if (auto st = add_shortfall_to_pruned(db, *shortfall); !st) return st;
  if (auto st = tx->commit(); !st) return st;
  carried_below_ = carried_below;
  return {};
}

bool Carrying::step(Db& db) {
  const Steady::time_point now = Steady::now();
  if (now < next_) return true;
  // A file that was busy at the take-up is tried again.
  if (std::any_of(sources_.begin(), sources_.end(), [&](const auto& s) { return !s->open && now >= s->retry_at; }))
    (void)open_sources(db);
  auto more = batch(db, /*at_once=*/false);
  if (!more) {
    say_once(fmt::format("Carrying waits: {}", more.error()));
    next_ = Steady::now() + kCarryRetry;
    return true;
  }
  last_problem_.clear();
  next_ = Steady::now() + start_.rest;
  return !sources_.empty();
}

std::chrono::milliseconds Carrying::rest() const {
  const auto left = next_ - Steady::now();
  return left <= Steady::duration::zero() ? std::chrono::milliseconds(0)
                                          : std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::vector<CarriedFrom> Carrying::under_way() const {
  std::vector<CarriedFrom> out;
  for (const auto& s : sources_) {
    out.push_back(s->rec);
    for (const TableState& t : s->tables) out.push_back(t.rec);
  }
  return out;
}

void Carrying::say(const std::string& line) {
  if (lines_)
    lines_->push_back(line);
  else
    append_service_log(line);
}

void Carrying::say_once(const std::string& line) {
  if (line == last_problem_) return;
  last_problem_ = line;
  say(line);
}

}  // namespace brolt
