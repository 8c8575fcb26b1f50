#include "service/usage_db_salvage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/debug_format.h"
#include "common/service_log.h"
#include "common/text.h"
#include "service/readable_rows.h"
#include "service/usage_tables.h"

namespace brolt {

using Steady = std::chrono::steady_clock;

struct Carrying::TableState {
  const OwnTable* table = nullptr;
  CarriedFrom rec;  // as committed
  // The transaction under way: where the table stands in it.
  std::optional<RowKey> at;
  int64_t carried = 0;
  int64_t unreadable = 0;
  bool done = false;
  bool touched = false;
  // Read past the previous cycle's start in this run: the other tables' newer
  // rows go first.
  bool past_cycles = false;
  bool ids_read = false;
  std::shared_ptr<const IndexedIds> ids;
  std::unique_ptr<ReadableRows> reader;
  // The statements into the new file, for the columns the old table has.
  std::string insert_sql, same_sql, renumber_sql;
  int time_col = -1, sent_col = -1, received_col = -1;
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

// Only names the service gives files it sets aside: a record another program
// wrote names nothing else.
bool aside_name(std::string_view name) {
  if (!name.starts_with(kAsidePrefix) || name.size() > 64 || name.size() == kAsidePrefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kAsidePrefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t plus(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return a < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

std::string quoted(std::string_view id) { return "\"" + std::string(id) + "\""; }

int refuse_attach(void*, int action, const char*, const char*, const char*, const char*) {
  return action == SQLITE_ATTACH || action == SQLITE_DETACH ? SQLITE_DENY : SQLITE_OK;
}

// The file set aside, read-only, as SQLite advises for a file an attacker
// may have written: nothing its schema holds (a trigger, a view, a function
// call in a default) runs, and no other file can be attached.
Result<Db> open_set_aside(const SharedDbPlace& place, const std::string& name, bool* busy) {
  *busy = false;
  if (!aside_name(name)) return fail("not a name of a file set aside");
  struct stat st {};
  if (::fstatat(place.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail("not a plain file of one name");
  // The open refuses a file the data group could not read: nothing of it is
  // carried into one the group reads.
  auto db = open_shared_db(place.sibling(name), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  sqlite3* raw = db->raw();
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(raw, &refuse_attach, nullptr);
  (void)db->busy_timeout(1000);
  (void)db->exec("PRAGMA query_only=ON; PRAGMA cell_size_check=ON;");
  // The schema, read now: a file that is no database, or whose schema is
  // damaged, has nothing to carry.
  if (auto n = db->query_int64("SELECT COUNT(*) FROM sqlite_schema;"); !n) {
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
    if (istarts_with_ascii(name, "sqlite_")) continue;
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
    case SQLITE_TEXT: sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_null(st, at); break;
  }
}

Result<std::vector<CarriedFrom>> read_record(Db& db) {
  std::vector<CarriedFrom> out;
  auto exists = db.query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name = 'carried_from';");
  if (!exists) return fail(exists.error());
  if (*exists == 0) return out;
  auto st = db.prepare(
      "SELECT source, table_name, set_aside_at, last_id, last_name, done, carried, unreadable FROM carried_from "
      "ORDER BY set_aside_at DESC, source DESC;");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    CarriedFrom r{st->col_text(0),
                  st->col_text(1),
                  st->col_integer(2).value_or(0),
                  st->col_integer(3),
                  st->col_opt_text(4),
                  st->col_integer(5).value_or(0) != 0,
                  std::max<int64_t>(0, st->col_integer(6).value_or(0)),
                  std::max<int64_t>(0, st->col_integer(7).value_or(0))};
    if (!aside_name(r.source) || (!r.table_name.empty() && !own_table(r.table_name))) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Status write_record(Db& db, const CarriedFrom& r, bool replace) {
  auto st = db.prepare_cached(
      replace ? "INSERT INTO carried_from (source, table_name, set_aside_at, last_id, last_name, done, carried, "
                "unreadable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (source, table_name) DO UPDATE SET "
                "last_id = excluded.last_id, last_name = excluded.last_name, done = excluded.done, carried = "
                "excluded.carried, unreadable = excluded.unreadable;"
              : "INSERT OR IGNORE INTO carried_from (source, table_name, set_aside_at, last_id, last_name, done, "
                "carried, unreadable) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8);");
  if (!st) return fail(st.error());
  (*st)->bind_all(r.source, r.table_name, r.set_aside_at, r.last_id, r.last_name, int64_t{r.done}, r.carried,
                  r.unreadable);
  return (*st)->run();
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

}  // namespace

Status record_set_aside(Db& fresh, const std::string& aside, int64_t now) {
  if (auto st = fresh.exec(kCarriedFromSql); !st) return st;
  return write_record(fresh, CarriedFrom{.source = aside, .set_aside_at = now}, false);
}

Carrying::Carrying(const SharedDbPlace& place, const CarryStart& start) : place_(place), start_(start) {}
Carrying::~Carrying() = default;

std::unique_ptr<Carrying> Carrying::take_up(Db& db, const SharedDbPlace& place, const CarryStart& start,
                                            const std::vector<CarriedFrom>& handed) {
  std::unique_ptr<Carrying> c(new Carrying(place, start));
  for (int64_t at : start.exact_from)
    if (at % 60 != 0) c->exact_minutes_.insert(floor_div(at, 60));
  if (!handed.empty()) {
    auto tx = Transaction::begin(db, /*immediate=*/true);
    if (tx && db.exec(kCarriedFromSql)) {
      for (const CarriedFrom& r : handed) (void)write_record(db, r, false);
      (void)tx->commit();
    }
  }
  // The small tables at once; a file set aside while it carried another one
  // hands that one on through its record, taken up in turn.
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
  // What the usage rows not carried yet hold, for the loop's figures: the
  // same read the batches make, so each row read now is taken off as it goes.
  for (auto& s : c->sources_) {
    if (!s->open) continue;
    for (TableState& t : s->tables) {
      if (t.table->name != "usage_events" || t.rec.done) continue;
      auto reader = ReadableRows::open(s->old, *t.table, t.at, t.ids);
      if (!reader) continue;
      const int time = column_at(**reader, "recorded_at"), sent = column_at(**reader, "bytes_sent"),
                received = column_at(**reader, "bytes_received");
      if (time < 0 || sent < 0 || received < 0) continue;
      ReadRow row;
      for (;;) {
        auto got = (*reader)->next(row);
        if (!got || *got == ReadableRows::Got::End) break;
        if (*got == ReadableRows::Got::Row)
          c->add_not_carried(
              row.values[static_cast<size_t>(time)].i,
              plus(row.values[static_cast<size_t>(sent)].i, row.values[static_cast<size_t>(received)].i));
      }
    }
  }
  c->finish_sources(db);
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

    bool busy = false;
    auto old = open_set_aside(place_, name, &busy);
    if (!old && busy) {
      s->retry_at = Steady::now() + kCarryRetry;
      say_once(fmt::format("Carrying the rows of {} waits: {}", name, old.error()));
      if (known == sources_.end()) sources_.push_back(std::move(s));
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
      auto del = db.prepare("DELETE FROM carried_from WHERE source = ?1;");
      if (tx && del && del->bind(1, name).run() && tx->commit())
        append_service_log(fmt::format("Carried no rows of {} into the new usage.db: nothing of it can be read ({}).",
                                       name, old.error()));
      if (known != sources_.end()) sources_.erase(known);
      continue;
    }

    const bool first = rows.empty();
    for (const OwnTable* own : listed->ours) {
      TableState t;
      t.table = own;
      t.rec = CarriedFrom{.source = name, .table_name = std::string(own->name), .set_aside_at = s->rec.set_aside_at};
      if (!first) {
        auto at =
            std::find_if(rows.begin(), rows.end(), [&](const CarriedFrom& r) { return r.table_name == own->name; });
        if (at == rows.end()) continue;
        t.rec = *at;
      }
      t.done = t.rec.done;
      t.carried = t.rec.carried;
      t.unreadable = t.rec.unreadable;
      if (t.rec.last_id) t.at = RowKey{*t.rec.last_id, t.rec.last_name.value_or("")};
      s->tables.push_back(std::move(t));
    }

    // The ids the indexes list, read before the write lock is taken: a big
    // file's take seconds.
    for (TableState& t : s->tables) {
      if (t.done || !t.table->autoincrement) continue;
      if (auto ids = IndexedIds::first_whole(s->old, *t.table)) t.ids = std::make_shared<IndexedIds>(std::move(*ids));
      t.ids_read = true;
    }
    // What the reads above gave is not whole once the stop cut them short:
    // nothing of it is written.
    if (db_statements_stopped()) continue;
    // Its tables laid down from our definitions, the counters raised, its
    // record's rows: one transaction.
    auto tx = Transaction::begin(db, true);
    if (!tx) {
      say_once(fmt::format("Carrying the rows of {} waits: {}", name, tx.error()));
      continue;
    }
    bool written = true;
    for (TableState& t : s->tables) {
      if (t.done) continue;
      written = written && t.table->create(db);
      if (first) written = written && write_record(db, t.rec, false);
      if (!t.table->autoincrement) continue;
      const int64_t high =
          std::max(old_sequence(s->old, t.table->name).value_or(0), t.ids ? t.ids->highest().value_or(0) : 0);
      if (high > 0) written = written && raise_sequence(db, t.table->name, high);
    }
    if (!written || !tx->commit()) {
      say_once(fmt::format("Carrying the rows of {} waits: {}", name, db.errmsg()));
      continue;
    }
    if (first) {
      append_service_log(fmt::format(
          "Carrying the rows of {} into the new usage.db: newest first, the live and the previous billing cycle "
          "before the rest, in short batches.",
          name));
      size_t named = 0;
      for (const std::string& other : listed->others)
        if (named++ < kNamedForeign)
          append_service_log(
              fmt::format("{} holds a table that is not one of ours, left there: {}.", name, debug_quote(other)));
      if (listed->others.size() > kNamedForeign)
        append_service_log(fmt::format("{} holds {} more tables that are not ours, left there.", name,
                                       listed->others.size() - kNamedForeign));
    } else {
      int64_t so_far = 0;
      for (const TableState& t : s->tables) so_far = plus(so_far, t.rec.carried);
      append_service_log(
          fmt::format("Carrying the rows of {} into usage.db goes on: {} rows carried so far.", name, so_far));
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
        if (round == 1 && !small && !t.past_cycles) return &t;
        if (round == 2 && !small) return &t;
      }
    }
  return nullptr;
}

}  // namespace

namespace {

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
  auto reader = ReadableRows::open(source.old, *t.table, t.at, t.ids);
  if (!reader || !carries_all_required(**reader)) return false;
  t.reader = std::move(*reader);
  t.time_col = t.table->time.empty() ? -1 : column_at(*t.reader, t.table->time);
  const bool usage = t.table->name == "usage_events";
  t.sent_col = usage ? column_at(*t.reader, "bytes_sent") : -1;
  t.received_col = usage ? column_at(*t.reader, "bytes_received") : -1;
  make_statements(t, t.reader->columns());
  return true;
}

Result<bool> Carrying::batch(Db& db, bool at_once) {
  TableState* t = pick(sources_, at_once);
  if (!t) return false;
  auto tx = Transaction::begin(db, /*immediate=*/true);
  if (!tx) return fail(tx.error());
  const Steady::time_point began = Steady::now();
  std::vector<std::pair<int64_t, int64_t>> carried_usage;  // time, bytes
  const auto revert = [&] {
    for (auto& s : sources_)
      for (TableState& u : s->tables) {
        if (!u.touched) continue;
        u.touched = false;
        u.done = u.rec.done;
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
  while (t && Steady::now() - began < start_.batch_time) {
    t->touched = true;
    if (!t->reader && !open_reader(*source_of(t), *t)) {
      // No longer a table of ours to read (the file changed), or one whose
      // rows lack a column ours must have.
      t->done = true;
      t = pick(sources_, at_once);
      continue;
    }
    ReadRow row;
    auto got = t->reader->next(row);
    if (!got) {
      revert();
      return fail(got.error());
    }
    if (*got == ReadableRows::Got::End) {
      t->done = true;
      t->reader.reset();
      t = pick(sources_, at_once);
      continue;
    }
    t->at = row.key;
    if (*got == ReadableRows::Got::Unreadable) {
      t->unreadable = plus(t->unreadable, row.ids);
      continue;
    }
    bool carried = false;
    if (auto st = write(db, *t, row, carried); !st) {
      revert();
      return fail(st.error());
    }
    if (carried && t->table->name != "carried_from") t->carried = plus(t->carried, 1);
    const auto value = [&](int col) -> const ReadValue& { return row.values[static_cast<size_t>(col)]; };
    if (t->sent_col >= 0 && t->received_col >= 0 && t->time_col >= 0)
      carried_usage.emplace_back(value(t->time_col).i, plus(value(t->sent_col).i, value(t->received_col).i));
    if (!at_once && !t->past_cycles && t->time_col >= 0 && value(t->time_col).type == SQLITE_INTEGER &&
        value(t->time_col).i < start_.cycles_from) {
      t->past_cycles = true;
      t = pick(sources_, at_once);
    }
  }
  for (auto& s : sources_)
    for (TableState& u : s->tables) {
      if (!u.touched) continue;
      CarriedFrom r = u.rec;
      r.last_id = u.at ? std::optional(u.at->id) : std::nullopt;
      r.last_name = u.at && !u.table->rowid ? std::optional(u.at->name) : std::nullopt;
      r.done = u.done;
      r.carried = u.carried;
      r.unreadable = u.unreadable;
      if (auto st = write_record(db, r, true); !st) {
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
      u.rec.carried = u.carried;
      u.rec.unreadable = u.unreadable;
    }
  for (const auto& [at, bytes] : carried_usage) add_not_carried(at, -bytes);
  return pick(sources_, at_once) != nullptr;
}

Status Carrying::write(Db& db, TableState& t, const ReadRow& row, bool& carried) {
  carried = false;
  const auto bind_row = [&](Stmt& st) {
    sqlite3_stmt* raw = st.raw();
    if (!t.table->id.empty()) sqlite3_bind_int64(raw, 1, row.key.id);
    for (size_t i = 0; i < row.values.size(); ++i) bind(raw, static_cast<int>(i) + 2, row.values[i]);
  };
  // A row of the record hands on only what names a file set aside, and a
  // table of ours.
  if (t.table->name == "carried_from") {
    const int source = column_at(*t.reader, "source"), table = column_at(*t.reader, "table_name");
    if (source < 0 || table < 0) return {};
    const std::string& named = row.values[static_cast<size_t>(table)].s;
    if (!aside_name(row.values[static_cast<size_t>(source)].s) || (!named.empty() && !own_table(named))) return {};
  }
  auto insert = db.prepare_cached(t.insert_sql);
  if (!insert) return fail(insert.error());
  bind_row(**insert);
  if (auto st = (*insert)->run(); !st) return st;
  carried = db.changes() > 0;
  if (carried || t.table->meeting != Meeting::Rows) return {};
  // The id is taken: by this very row (carried before), or by another.
  auto same = db.prepare_cached(t.same_sql);
  if (!same) return fail(same.error());
  (*same)->bind(1, row.key.id);
  auto found = (*same)->step();
  if (!found) return fail(found.error());
  if (!*found) return {};  // refused otherwise (a constraint): not carried
  bool equal = true;
  for (size_t i = 0; i < row.values.size() && equal; ++i) {
    ReadValue v;
    v.type = sqlite3_column_type((*same)->raw(), static_cast<int>(i));
    v.i = (*same)->col_int64(static_cast<int>(i));
    v.d = (*same)->col_double(static_cast<int>(i));
    if (v.type == SQLITE_TEXT) v.s = (*same)->col_text(static_cast<int>(i));
    equal = same_value(v, row.values[i]);
  }
  (*same)->reset();
  if (equal) return {};
  auto renumber = db.prepare_cached(t.renumber_sql);
  if (!renumber) return fail(renumber.error());
  bind_row(**renumber);
  if (auto st = (*renumber)->run(); !st) return st;
  carried = db.changes() > 0;
  return {};
}

void Carrying::finish_sources(Db& db) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = **it;
    const bool done =
        s.open && std::all_of(s.tables.begin(), s.tables.end(), [](const TableState& t) { return t.rec.done; });
    if (!done) {
      ++it;
      continue;
    }
    auto tx = Transaction::begin(db, true);
    auto del = db.prepare("DELETE FROM carried_from WHERE source = ?1;");
    if (!tx || !del || !del->bind(1, s.rec.source).run() || !tx->commit()) {
      ++it;
      continue;
    }
    int64_t carried = 0, unreadable = 0;
    for (const TableState& t : s.tables) {
      carried = plus(carried, t.rec.carried);
      unreadable = plus(unreadable, t.rec.unreadable);
    }
    append_service_log(fmt::format("Carried {} rows of {} into the new usage.db; {} could not be read.", carried,
                                   s.rec.source, unreadable));
    it = sources_.erase(it);
  }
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
  finish_sources(db);
  return !sources_.empty();
}

std::chrono::milliseconds Carrying::rest() const {
  const auto left = next_ - Steady::now();
  return left <= Steady::duration::zero() ? std::chrono::milliseconds(0)
                                          : std::chrono::ceil<std::chrono::milliseconds>(left);
}

void Carrying::add_not_carried(int64_t at, int64_t bytes) {
  if (at < start_.figures_from) return;
  const int64_t minute = floor_div(at, 60);
  minutes_[minute] = plus(minutes_[minute], bytes);
  if (exact_minutes_.contains(minute)) seconds_[at] = plus(seconds_[at], bytes);
}

uint64_t Carrying::not_yet_carried_since(int64_t start) const {
  const int64_t minute = floor_div(start, 60);
  uint64_t sum = 0;
  const auto add = [&](int64_t v) {
    if (v > 0) sum = sum + static_cast<uint64_t>(v) < sum ? UINT64_MAX : sum + static_cast<uint64_t>(v);
  };
  for (auto it = minutes_.upper_bound(minute); it != minutes_.end(); ++it) add(it->second);
  if (auto it = minutes_.find(minute); it != minutes_.end()) {
    if (start % 60 != 0 && exact_minutes_.contains(minute)) {
      for (auto s = seconds_.lower_bound(start); s != seconds_.end() && s->first < (minute + 1) * 60; ++s)
        add(s->second);
    } else {
      // A start inside a minute no figure was known to start in: the minute
      // whole, at most a minute's use more.
      add(it->second);
    }
  }
  return sum;
}

std::vector<CarriedFrom> Carrying::under_way() const {
  std::vector<CarriedFrom> out;
  for (const auto& s : sources_) {
    out.push_back(s->rec);
    for (const TableState& t : s->tables) out.push_back(t.rec);
  }
  return out;
}

void Carrying::say_once(const std::string& line) {
  if (line == last_problem_) return;
  last_problem_ = line;
  append_service_log(line);
}

}  // namespace brolt
