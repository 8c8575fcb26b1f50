#include "service/usage_db_salvage.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/service_log.h"

namespace brolt {
namespace {

using Steady = std::chrono::steady_clock;

constexpr int64_t kMinId = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();

// A write transaction of the carrying lasts about this long: the desktop's
// writes wait for it within their busy timeout.
constexpr auto kBatchTime = std::chrono::milliseconds(200);

// The rows every figure reads go first: the time limit cuts the rest.
constexpr std::string_view kFirstTables[] = {"usage_events", "pruned_usage_hours", "pruned_usage_days", "pruned_usage",
                                             "retention_clock"};

std::string sql_name(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

std::string joined(const std::vector<std::string>& names, std::string_view each = "") {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += sql_name(n);
    out += each;
  }
  return out;
}

bool starts_with_words(std::string_view sql, std::string_view words) {
  if (sql.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(sql[i])) != words[i]) return false;
  return true;
}

// A page that cannot be read: damaged, or a read the disk failed.
bool unreadable_page(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR || primary == SQLITE_FORMAT;
}

std::vector<std::string> texts(Db& db, std::string_view sql, std::string_view arg) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  if (!st) return out;
  st->bind(1, arg);
  while (st->step().value_or(false)) out.push_back(st->col_text(0));
  return out;
}

struct Table {
  std::string name;
  bool rowid = true;
};

// What one carrying has done, and whether it goes on.
class Carrier {
 public:
  Carrier(Db& old, Db& fresh, Steady::time_point until, CarriedRows& out)
      : old_(old), fresh_(fresh), until_(until), out_(out) {}

  bool going() {
    if (out_.problem || out_.cut_short) return false;
    if (Steady::now() >= until_) out_.cut_short = true;
    return !out_.cut_short;
  }

  // A read that failed otherwise than on a page: the time limit (the
  // progress handler's interrupt), or an error that ends the carrying.
  void stop_on(int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT)
      out_.cut_short = true;
    else if (!out_.problem)
      out_.problem = old_.errmsg();
  }

  void table(const Table& t) {
    const auto have = texts(fresh_, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0", t.name);
    if (have.empty() && !create(t.name)) return;
    std::vector<std::string> cols;
    for (const std::string& c : texts(old_, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0", t.name))
      if (have.empty() || std::find(have.begin(), have.end(), c) != have.end()) cols.push_back(c);
    if (cols.empty()) return;
    std::string marks;
    for (size_t i = 1; i <= cols.size(); ++i) marks += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    auto insert =
        fresh_.prepare(fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", sql_name(t.name), joined(cols), marks));
    if (!insert) {
      out_.problem = insert.error();
      return;
    }
    read_ = 0;
    if (t.rowid)
      by_id(t.name, cols, *insert);
    else
      by_key(t.name, cols, *insert);
    if (!commit() || out_.cut_short) return;
    // Every row has an entry in each index: what they hold past the rows
    // read was on a page that could not be.
    int64_t known = 0;
    for (const std::string& index : texts(old_, "SELECT name FROM pragma_index_list(?1)", t.name))
      known = std::max(known, entries_in(t.name, index));
    out_.unreadable += std::max<int64_t>(0, known - read_);
  }

  // The sequences AUTOINCREMENT keeps: an id once given is not given again.
  void sequences() {
    if (!going() || !begin()) return;
    auto read = old_.prepare("SELECT name, seq FROM sqlite_sequence");
    auto raise = fresh_.prepare("UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2");
    if (!read || !raise) return;
    while (read->step().value_or(false)) {
      raise->reset();
      raise->bind_all(read->col_text(0), read->col_int64(1));
      (void)raise->run();
    }
  }

  bool commit() {
    if (!open_) return !out_.problem;
    open_ = false;
    if (auto st = fresh_.exec("COMMIT"); !st) {
      (void)fresh_.exec("ROLLBACK");
      if (!out_.problem) out_.problem = st.error();
      pending_ = 0;
      return false;
    }
    out_.carried += pending_;
    pending_ = 0;
    return true;
  }

 private:
  // A table of the old file the new one lacks (another program's, or a
  // version's that came later), with its indexes, as the old file made it.
  bool create(const std::string& name) {
    if (!commit()) return false;
    auto sql = old_.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!sql) return false;
    sql->bind(1, name);
    if (!sql->step().value_or(false) || !starts_with_words(sql->col_text(0), "CREATE TABLE")) return false;
    if (auto st = fresh_.exec(sql->col_text(0)); !st) return false;
    for (const std::string& index :
         texts(old_, "SELECT sql FROM sqlite_schema WHERE type = 'index' AND tbl_name = ?1 AND sql IS NOT NULL", name))
      if (starts_with_words(index, "CREATE INDEX") || starts_with_words(index, "CREATE UNIQUE INDEX"))
        (void)fresh_.exec(index);
    return true;
  }

  bool begin() {
    if (open_) return true;
    if (auto st = fresh_.exec("BEGIN IMMEDIATE"); !st) {
      out_.problem = st.error();
      return false;
    }
    open_ = true;
    began_ = Steady::now();
    return true;
  }

  // The row `from` stands on, from column `first` on, into the new file.
  bool put(Stmt& insert, sqlite3_stmt* from, int first, size_t cols) {
    if (!begin()) return false;
    ++read_;
    sqlite3_stmt* ins = insert.raw();
    sqlite3_reset(ins);
    for (size_t i = 0; i < cols; ++i)
      sqlite3_bind_value(ins, static_cast<int>(i) + 1, sqlite3_column_value(from, first + static_cast<int>(i)));
    const int rc = sqlite3_step(ins);
    if (rc == SQLITE_DONE) {
      pending_ += sqlite3_changes(fresh_.raw());
    } else if ((rc & 0xff) != SQLITE_CONSTRAINT && (rc & 0xff) != SQLITE_MISMATCH && (rc & 0xff) != SQLITE_TOOBIG) {
      // A value a damaged page made up is skipped; a write that fails ends it.
      out_.problem = fresh_.errmsg();
      sqlite3_reset(ins);
      return false;
    }
    sqlite3_reset(ins);
    return Steady::now() - began_ < kBatchTime || commit();
  }

  struct Seek {
    enum Kind { Row, None, Bad, Stop } kind;
    int64_t id = 0;
  };

  // Where a read of ids at or below `at` lands: the highest such row, none,
  // or a page that cannot be read on the way.
  Seek seek(Stmt& st, int64_t at) {
    sqlite3_stmt* s = st.raw();
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, at);
    const int rc = sqlite3_step(s);
    Seek found{Seek::Stop};
    if (rc == SQLITE_ROW)
      found = {Seek::Row, sqlite3_column_int64(s, 0)};
    else if (rc == SQLITE_DONE)
      found = {Seek::None};
    else if (unreadable_page(rc))
      found = {Seek::Bad};
    else
      stop_on(rc);
    sqlite3_reset(s);
    return found;
  }

  // After a read going down from `below` failed: the highest id at which a
  // read goes on. The row a read reaches by its id but whose content
  // cannot be read is passed over; otherwise the damaged pages' range is
  // found by ids twice as far down each time, then narrowed down between
  // the last that failed and the first that did not.
  std::optional<int64_t> readable_below(Stmt& st, int64_t below) {
    const Seek first = seek(st, below);
    if (first.kind == Seek::Row) return first.id == kMinId ? std::nullopt : std::optional(first.id - 1);
    if (first.kind != Seek::Bad) return std::nullopt;
    int64_t bad = below;
    int64_t good = 0;
    for (uint64_t step = 1;; step = step >= (uint64_t{1} << 62) ? ~uint64_t{0} : step * 2) {
      if (!going()) return std::nullopt;
      const uint64_t room = static_cast<uint64_t>(below) - static_cast<uint64_t>(kMinId);
      const int64_t at = room <= step ? kMinId : static_cast<int64_t>(static_cast<uint64_t>(below) - step);
      const Seek s = seek(st, at);
      if (s.kind == Seek::Stop) return std::nullopt;
      if (s.kind != Seek::Bad) {
        good = at;
        break;
      }
      if (at == kMinId) return std::nullopt;
      bad = at;
    }
    while (static_cast<uint64_t>(bad) - static_cast<uint64_t>(good) > 1) {
      if (!going()) return std::nullopt;
      const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(good) +
                                               (static_cast<uint64_t>(bad) - static_cast<uint64_t>(good)) / 2);
      const Seek s = seek(st, mid);
      if (s.kind == Seek::Stop) return std::nullopt;
      (s.kind == Seek::Bad ? bad : good) = mid;
    }
    return good;
  }

  // A table with row ids, from the highest down: the newest rows first.
  void by_id(const std::string& table, const std::vector<std::string>& cols, Stmt& insert) {
    auto read = old_.prepare(
        fmt::format("SELECT rowid, {} FROM {} WHERE rowid <= ?1 ORDER BY rowid DESC", joined(cols), sql_name(table)));
    auto ids = old_.prepare(
        fmt::format("SELECT rowid FROM {} WHERE rowid <= ?1 ORDER BY rowid DESC LIMIT 1", sql_name(table)));
    if (!read || !ids) return;
    sqlite3_stmt* s = read->raw();
    std::optional<int64_t> from = kMaxId;
    while (from && going()) {
      sqlite3_reset(s);
      sqlite3_bind_int64(s, 1, *from);
      for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
          const int64_t id = sqlite3_column_int64(s, 0);
          if (!put(insert, s, 1, cols.size())) return;
          from = id == kMinId ? std::nullopt : std::optional(id - 1);
          if (from && going()) continue;
        } else if (rc == SQLITE_DONE) {
          from.reset();
        } else if (unreadable_page(rc)) {
          sqlite3_reset(s);
          from = readable_below(*ids, *from);
        } else {
          stop_on(rc);
          from.reset();
        }
        break;
      }
    }
    sqlite3_reset(s);
  }

  // One read in key order from one end; false when a page stopped it.
  bool by_key_from(const std::string& table, const std::vector<std::string>& cols, Stmt& insert, bool down) {
    const auto key = texts(old_, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk", table);
    if (key.empty()) return true;
    auto read = old_.prepare(
        fmt::format("SELECT {} FROM {} ORDER BY {}", joined(cols), sql_name(table), joined(key, down ? " DESC" : "")));
    if (!read) return true;
    sqlite3_stmt* s = read->raw();
    for (;;) {
      if (!going()) return true;
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const int64_t before = pending_ + out_.carried;
        if (!put(insert, s, 0, cols.size())) return true;
        // Going down, the rows read going up are met again: done.
        if (down && pending_ + out_.carried == before) return true;
        continue;
      }
      if (rc == SQLITE_DONE) return true;
      if (unreadable_page(rc)) return false;
      stop_on(rc);
      return true;
    }
  }

  // A table without row ids, by its key: up from the lowest, and when a
  // page stops that, down from the highest to it.
  void by_key(const std::string& table, const std::vector<std::string>& cols, Stmt& insert) {
    if (!by_key_from(table, cols, insert, false)) (void)by_key_from(table, cols, insert, true);
  }

  // The entries of an index that can be read (a damaged page ends the count).
  int64_t entries_in(const std::string& table, const std::string& index) {
    auto st = old_.prepare(fmt::format("SELECT 1 FROM {} INDEXED BY {}", sql_name(table), sql_name(index)));
    int64_t n = 0;
    if (st)
      while (sqlite3_step(st->raw()) == SQLITE_ROW) ++n;
    return n;
  }

  Db& old_;
  Db& fresh_;
  Steady::time_point until_;
  CarriedRows& out_;
  bool open_ = false;
  Steady::time_point began_;
  int64_t pending_ = 0;  // rows written in the open transaction
  int64_t read_ = 0;     // rows of the current table read
};

int past_limit(void* until) { return Steady::now() >= *static_cast<Steady::time_point*>(until) ? 1 : 0; }

}  // namespace

CarriedRows carry_readable_rows(const SharedDbPlace& aside, Db& fresh, Steady::duration limit) {
  CarriedRows out;
  Steady::time_point until = Steady::now() + limit;
  auto old = open_shared_db(aside, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!old) {
    out.problem = old.error();
    return out;
  }
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
  (void)old->busy_timeout(static_cast<int>(std::clamp<int64_t>(left_ms, 0, 5000)));
  (void)old->exec("PRAGMA query_only=ON; PRAGMA cell_size_check=ON;");
  // A statement that runs past the limit (a long stretch of damaged pages)
  // is interrupted.
  sqlite3_progress_handler(old->raw(), 1000, &past_limit, &until);
  // One state of the file throughout, also while the desktop still has it
  // open.
  ReadSnapshot snapshot(*old);

  std::vector<Table> tables;
  {
    auto list = old->prepare(
        "SELECT name, wr FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND name NOT LIKE "
        "'sqlite\\_%' ESCAPE '\\'");
    if (!list) {
      out.problem = list.error();
    } else {
      Result<bool> row;
      while ((row = list->step()) && *row) tables.push_back({list->col_text(0), list->col_int64(1) == 0});
      if (!row) out.problem = row.error();
    }
  }
  if (out.problem) {
    sqlite3_progress_handler(old->raw(), 0, nullptr, nullptr);
    return out;
  }
  const auto rank = [](const Table& t) {
    const auto* at = std::find(std::begin(kFirstTables), std::end(kFirstTables), t.name);
    return at - std::begin(kFirstTables);
  };
  std::stable_sort(tables.begin(), tables.end(), [&](const Table& a, const Table& b) { return rank(a) < rank(b); });

  Carrier carrier(*old, fresh, until, out);
  for (const Table& t : tables)
    if (carrier.going()) carrier.table(t);
  carrier.sequences();
  (void)carrier.commit();
  sqlite3_progress_handler(old->raw(), 0, nullptr, nullptr);
  return out;
}

void carry_set_aside_rows(const SharedDbPlace& place, const std::string& aside, Db& fresh) {
  const CarriedRows r = carry_readable_rows(place.sibling(aside), fresh);
  std::string line;
  if (r.problem && r.carried == 0 && r.unreadable == 0)
    line = fmt::format("Carried no rows of {} into the new {}: nothing of it can be read ({}).", aside, place.name,
                       *r.problem);
  else if (r.cut_short)
    line = fmt::format("Carried {} rows of {} into the new {}; carrying stops after {} s, the rest stays there.",
                       r.carried, aside, place.name, kCarryTimeLimit.count());
  else if (r.problem)
    line = fmt::format("Carried {} rows of {} into the new {}; {} could not be read, and the rest stays there ({}).",
                       r.carried, aside, place.name, r.unreadable, *r.problem);
  else
    line = fmt::format("Carried {} rows of {} into the new {}; {} could not be read.", r.carried, aside, place.name,
                       r.unreadable);
  append_service_log(line);
}

}  // namespace brolt
