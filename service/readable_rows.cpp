#include "service/readable_rows.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "common/text.h"

namespace brolt {
namespace {

constexpr int64_t kMinId = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxId = std::numeric_limits<int64_t>::max();

// Rows around a fault that are checked against the index's entries: more
// than a leaf page holds of our rows, so every row a damaged page gave before
// the fault showed is among them.
constexpr size_t kCheckedAround = 256;
// Ids fetched one by one past a fault before a read in order is tried again.
constexpr int kFetchedRun = 16;
// More runs of consecutive ids than this: an index too scattered to keep.
constexpr size_t kMaxRuns = 1 << 20;

// A page that cannot be read: damaged, cut short, or a read the disk failed.
bool damage(int rc) {
  switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FORMAT:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH: return true;
    default: return false;
  }
}

std::string quoted(std::string_view id) {
  std::string out = "\"";
  for (char ch : id) {
    out += ch;
    if (ch == '"') out += '"';
  }
  return out + "\"";
}

ReadValue value_of(sqlite3_stmt* st, int col) {
  ReadValue v;
  v.type = sqlite3_column_type(st, col);
  switch (v.type) {
    case SQLITE_INTEGER: v.i = sqlite3_column_int64(st, col); break;
    case SQLITE_FLOAT: v.d = sqlite3_column_double(st, col); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
      v.s.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
      break;
    }
    default: break;
  }
  return v;
}

void bind_value(sqlite3_stmt* st, int at, const ReadValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: sqlite3_bind_int64(st, at, v.i); break;
    case SQLITE_FLOAT: sqlite3_bind_double(st, at, v.d); break;
    case SQLITE_TEXT: sqlite3_bind_text(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    case SQLITE_BLOB: sqlite3_bind_blob(st, at, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_null(st, at); break;
  }
}

// SQLite's order of values under the BINARY collation.
int compare(const ReadValue& a, const ReadValue& b) {
  const auto rank = [](int type) {
    switch (type) {
      case SQLITE_NULL: return 0;
      case SQLITE_INTEGER:
      case SQLITE_FLOAT: return 1;
      case SQLITE_TEXT: return 2;
      default: return 3;
    }
  };
  if (rank(a.type) != rank(b.type)) return rank(a.type) < rank(b.type) ? -1 : 1;
  if (a.type == SQLITE_NULL) return 0;
  if (rank(a.type) == 1) {
    if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    const long double x = a.type == SQLITE_INTEGER ? static_cast<long double>(a.i) : a.d;
    const long double y = b.type == SQLITE_INTEGER ? static_cast<long double>(b.i) : b.d;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = std::memcmp(a.s.data(), b.s.data(), std::min(a.s.size(), b.s.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.s.size() < b.s.size() ? -1 : a.s.size() > b.s.size() ? 1 : 0;
}

bool key_below(const RowKey& a, const RowKey& b) { return a.id < b.id || (a.id == b.id && a.name < b.name); }

// Whether the file's object `name` is a table of the kind ours is.
Result<bool> same_kind(Db& old, const OwnTable& table) {
  auto st = old.prepare("SELECT type, wr FROM pragma_table_list(?1) WHERE schema = 'main';");
  if (!st) return fail(st.error());
  st->bind(1, table.name);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row && st->col_text(0) == "table" && (st->col_int64(1) != 0) == !table.rowid;
}

// Whether the file's index `index` is on `table`, whole (not partial), by our
// columns in order, ascending, with SQLite's own text order, then the row id.
bool index_as_ours(Db& old, const OwnTable& table, const OwnIndex& index) {
  auto list = old.prepare("SELECT 1 FROM pragma_index_list(?1) WHERE name = ?2 AND partial = 0;");
  if (!list) return false;
  list->bind_all(table.name, index.name);
  if (!list->step().value_or(false)) return false;
  auto cols = old.prepare("SELECT cid, name, desc, coll, key FROM pragma_index_xinfo(?1) ORDER BY seqno;");
  if (!cols) return false;
  cols->bind(1, index.name);
  size_t at = 0;
  for (;;) {
    auto row = cols->step();
    if (!row || !*row) return false;
    if (at == index.columns.size()) return cols->col_int64(0) == -1 && cols->col_int64(4) == 0;
    if (cols->col_int64(0) < 0 || !iequals_ascii(cols->col_text(1), index.columns[at]) || cols->col_int64(2) != 0 ||
        cols->col_text(3) != "BINARY" || cols->col_int64(4) != 1)
      return false;
    ++at;
  }
}

// Collects ids into runs, noticing one that comes twice.
class RunsBuilder {
 public:
  bool add(int64_t id) {
    if (open_ && id >= first_ && id <= last_) return false;
    if (open_ && last_ != kMaxId && id == last_ + 1) {
      if (inside(id)) return false;
      last_ = id;
      return true;
    }
    if (!flush() || inside(id)) return false;
    first_ = last_ = id;
    open_ = true;
    return true;
  }
  std::optional<std::vector<std::pair<int64_t, int64_t>>> done() {
    if (!flush()) return std::nullopt;
    return std::vector<std::pair<int64_t, int64_t>>(runs_.begin(), runs_.end());
  }

 private:
  bool inside(int64_t id) const {
    auto it = runs_.upper_bound(id);
    return it != runs_.begin() && std::prev(it)->second >= id;
  }
  bool flush() {
    if (!open_) return true;
    open_ = false;
    auto [it, added] = runs_.emplace(first_, last_);
    if (!added) return false;
    if (auto next = std::next(it); next != runs_.end()) {
      if (next->first <= it->second) return false;
      if (it->second != kMaxId && next->first == it->second + 1) {
        it->second = next->second;
        runs_.erase(next);
      }
    }
    if (it != runs_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= it->first) return false;
      if (prev->second + 1 == it->first) {
        prev->second = it->second;
        runs_.erase(it);
      }
    }
    return runs_.size() <= kMaxRuns;
  }

  std::map<int64_t, int64_t> runs_;
  int64_t first_ = 0, last_ = 0;
  bool open_ = false;
};

}  // namespace

std::optional<IndexedIds> IndexedIds::read(Db& old, const OwnTable& table, const OwnIndex& index) {
  if (!table.rowid || !index_as_ours(old, table, index)) return std::nullopt;
  std::string cols;
  for (std::string_view c : index.columns) cols += quoted(c) + ", ";
  auto st = old.prepare(fmt::format("SELECT {0}rowid FROM {1} INDEXED BY {2} ORDER BY {0}rowid;", cols,
                                    quoted(table.name), quoted(index.name)));
  if (!st) return std::nullopt;
  const int n = static_cast<int>(index.columns.size());
  std::vector<ReadValue> prev, cur(static_cast<size_t>(n) + 1);
  RunsBuilder runs;
  IndexedIds out;
  for (;;) {
    const int rc = sqlite3_step(st->raw());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::nullopt;
    for (int i = 0; i <= n; ++i) cur[static_cast<size_t>(i)] = value_of(st->raw(), i);
    if (cur.back().type != SQLITE_INTEGER) return std::nullopt;
    if (!prev.empty()) {
      int c = 0;
      for (size_t i = 0; i < cur.size() && c == 0; ++i) c = compare(prev[i], cur[i]);
      if (c >= 0) return std::nullopt;
    }
    if (!runs.add(cur.back().i)) return std::nullopt;
    ++out.count_;
    std::swap(prev, cur);
    cur.resize(prev.size());
  }
  auto done = runs.done();
  if (!done) return std::nullopt;
  out.runs_ = std::move(*done);
  out.index_ = &index;
  return out;
}

std::optional<IndexedIds> IndexedIds::first_whole(Db& old, const OwnTable& table) {
  for (const OwnIndex& index : table.indexes)
    if (auto ids = read(old, table, index)) return ids;
  return std::nullopt;
}

std::optional<int64_t> IndexedIds::at_or_below(int64_t id) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                             [](int64_t v, const std::pair<int64_t, int64_t>& r) { return v < r.first; });
  if (it == runs_.begin()) return std::nullopt;
  --it;
  return std::min(it->second, id);
}

std::optional<int64_t> IndexedIds::highest() const {
  return runs_.empty() ? std::nullopt : std::optional(runs_.back().second);
}

Result<std::unique_ptr<ReadableRows>> ReadableRows::open(Db& old, const OwnTable& table, std::optional<RowKey> after,
                                                         std::shared_ptr<const IndexedIds> ids) {
  auto kind = same_kind(old, table);
  if (!kind) return fail(kind.error());
  if (!*kind) return fail(fmt::format("no table {} of ours", table.name));
  std::unique_ptr<ReadableRows> r(new ReadableRows(old, table));
  r->ids_ = std::move(ids);
  if (auto st = r->prepare(std::move(after)); !st) return fail(st.error());
  return r;
}

ReadableRows::~ReadableRows() {
  if (scan_) sqlite3_reset(scan_);
}

Status ReadableRows::prepare(std::optional<RowKey> after) {
  // Our columns the file's table has: a column it lacks (an older version's
  // table) takes its default in the new file; a generated one is not read.
  std::vector<std::string> have;
  {
    auto st = old_.prepare("SELECT name FROM pragma_table_xinfo(?1) WHERE hidden = 0;");
    if (!st) return fail(st.error());
    st->bind(1, table_.name);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      have.push_back(st->col_text(0));
    }
  }
  const auto has = [&](std::string_view name) {
    return std::any_of(have.begin(), have.end(), [&](const std::string& h) { return iequals_ascii(h, name); });
  };
  for (const OwnColumn& c : table_.columns)
    if (has(c.name)) columns_.push_back(&c);
  if (!table_.rowid && (columns_.size() < 2 || columns_[0] != &table_.columns[0] || columns_[1] != &table_.columns[1]))
    return fail(fmt::format("{} lacks its key", table_.name));
  if (ids_) {
    for (std::string_view ic : ids_->index().columns) {
      auto at = std::find_if(columns_.begin(), columns_.end(), [&](const OwnColumn* c) { return c->name == ic; });
      if (at == columns_.end()) {
        ids_.reset();
        break;
      }
      index_columns_.push_back(static_cast<int>(at - columns_.begin()));
    }
  }

  std::string cols;
  for (const OwnColumn* c : columns_) cols += ", " + quoted(c->name);
  const std::string name = quoted(table_.name);
  std::string sql_top, sql_below, sql_fetch, sql_seek, sql_next, sql_same;
  if (table_.rowid) {
    const std::string select = "SELECT rowid" + cols + " FROM " + name;
    sql_top = select + " ORDER BY rowid DESC;";
    sql_below = select + " WHERE rowid < ?1 ORDER BY rowid DESC;";
    sql_fetch = select + " WHERE rowid = ?1;";
    sql_seek = select + " WHERE rowid <= ?1 ORDER BY rowid DESC LIMIT 1;";
    sql_next = "SELECT rowid FROM " + name + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1;";
  } else {
    const std::string k1 = quoted(columns_[0]->name), k2 = quoted(columns_[1]->name);
    const std::string select = "SELECT " + cols.substr(2) + " FROM " + name;
    const std::string order = fmt::format(" ORDER BY {} DESC, {} DESC", k1, k2);
    sql_top = select + order + ";";
    sql_below = fmt::format("{} WHERE ({}, {}) < (?1, ?2){};", select, k1, k2, order);
    sql_seek = fmt::format("{} WHERE {} <= ?1{} LIMIT 1;", select, k1, order);
    sql_next =
        fmt::format("SELECT {0}, {1} FROM {2} WHERE ({0}, {1}) > (?1, ?2) ORDER BY {0}, {1} LIMIT 1;", k1, k2, name);
    sql_same = fmt::format("{} WHERE {} = ?1 ORDER BY {}, {};", select, k1, k1, k2);
  }
  for (auto [stmt, sql] :
       {std::pair{&scan_top_, &sql_top}, std::pair{&scan_below_, &sql_below}, std::pair{&fetch_, &sql_fetch},
        std::pair{&seek_, &sql_seek}, std::pair{&next_above_, &sql_next}, std::pair{&same_first_, &sql_same}}) {
    if (sql->empty()) continue;
    auto st = old_.prepare(*sql);
    if (!st) return fail(st.error());
    *stmt = std::move(*st);
  }
  if (ids_) {
    std::string where;
    for (size_t i = 0; i < index_columns_.size(); ++i)
      where += fmt::format("{} = ?{} AND ", quoted(ids_->index().columns[i]), i + 1);
    auto st = old_.prepare(fmt::format("SELECT 1 FROM {} INDEXED BY {} WHERE {}rowid = ?{};", name,
                                       quoted(ids_->index().name), where, index_columns_.size() + 1));
    if (!st) {
      ids_.reset();
    } else {
      agree_ = std::move(*st);
    }
  }
  last_ = std::move(after);
  if (table_.autoincrement && !last_) {
    // The highest id the table gave: a fault above its first readable row
    // passes over the ids from there down.
    auto seq = old_.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1;");
    if (seq && seq->bind(1, table_.name).step().value_or(false)) ceiling_ = seq->col_integer(0);
  }
  if (ids_) {
    expected_ = last_ ? (last_->id == kMinId ? std::nullopt : ids_->at_or_below(last_->id - 1)) : ids_->highest();
    done_ = !expected_;
  }
  return {};
}

void ReadableRows::read_into(sqlite3_stmt* st, ReadRow& row) const {
  row.values.resize(columns_.size());
  row.checked = false;
  const int first = table_.rowid ? 1 : 0;
  for (size_t i = 0; i < columns_.size(); ++i) row.values[i] = value_of(st, first + static_cast<int>(i));
  if (table_.rowid) {
    row.key = {sqlite3_column_int64(st, 0), {}};
  } else {
    row.key = {row.values[0].i, row.values[1].s};
  }
}

// The values fit our definition: a row a damaged page made up rarely does.
bool ReadableRows::fits(const ReadRow& row) const {
  if (table_.rowid && row.values.size() != columns_.size()) return false;
  const ReadValue* span_time = nullptr;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const OwnColumn& c = *columns_[i];
    const ReadValue& v = row.values[i];
    if (v.type == SQLITE_NULL) {
      if (c.not_null) return false;
      continue;
    }
    switch (c.type) {
      case ColumnType::Integer:
        if (v.type != SQLITE_INTEGER) return false;
        break;
      case ColumnType::Real:
        if (v.type != SQLITE_FLOAT && v.type != SQLITE_INTEGER) return false;
        break;
      case ColumnType::Text:
        if (v.type != SQLITE_TEXT) return false;
        break;
    }
    if (c.non_negative && v.i < 0) return false;
    if (!table_.span_time.empty() && c.name == table_.span_time) span_time = &v;
  }
  if (!table_.span_time.empty()) {
    if (!span_time) return false;
    const __int128 start = static_cast<__int128>(row.key.id) * table_.span_seconds;
    if (span_time->i < start || span_time->i >= start + table_.span_seconds) return false;
  }
  return true;
}

bool ReadableRows::below(const RowKey& key) const { return !last_ || key_below(key, *last_); }

Result<bool> ReadableRows::agrees(const ReadRow& row) {
  if (!ids_) return true;
  sqlite3_stmt* st = agree_.raw();
  sqlite3_reset(st);
  for (size_t i = 0; i < index_columns_.size(); ++i)
    bind_value(st, static_cast<int>(i) + 1, row.values[static_cast<size_t>(index_columns_[i])]);
  sqlite3_bind_int64(st, static_cast<int>(index_columns_.size()) + 1, row.key.id);
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE || damage(rc)) return false;
  return fail(old_.errmsg());
}

// Whether the table's own search, from `key` up, finds no row before
// `before` (by_first: none whose first key column is at or below
// `before.id`; none given: no row at all). A leaf written over by another
// answers rows, in order, that lie elsewhere in the table: the search, led
// by the pages above, finds the rows that really follow them. A next row at
// or below `key` tells nothing of `key`'s own place (the page after it is
// the damaged one).
Result<bool> ReadableRows::in_place(const RowKey& key, const std::optional<RowKey>& before, bool by_first) {
  sqlite3_stmt* st = next_above_.raw();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, key.id);
  if (!table_.rowid) sqlite3_bind_text(st, 2, key.name.data(), static_cast<int>(key.name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  RowKey next;
  if (rc == SQLITE_ROW) {
    next.id = sqlite3_column_int64(st, 0);
    if (!table_.rowid) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      next.name.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    }
  }
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE || damage(rc)) return true;
    return fail(old_.errmsg());
  }
  if (!key_below(key, next)) return true;
  if (!before) return false;
  return by_first ? next.id > before->id : !key_below(next, *before);
}

// The ids between the last key given and `landed`, the row a search below a
// fault found: rows that could not be read, as far as a table whose ids go
// up one by one tells.
void ReadableRows::pass_over(const RowKey& landed) {
  if (!table_.rowid) return;
  std::optional<int64_t> above;
  if (last_) {
    above = last_->id;
  } else if (ceiling_ && *ceiling_ < kMaxId) {
    above = *ceiling_ + 1;  // above the first row: up to the table's highest id
  }
  if (!above || landed.id >= *above) return;
  const uint64_t gap = static_cast<uint64_t>(*above) - static_cast<uint64_t>(landed.id) - 1;
  if (gap == 0) return;
  ReadRow passed;
  passed.key = {landed.id + 1, {}};
  passed.ids = gap > static_cast<uint64_t>(kMaxId) ? kMaxId : static_cast<int64_t>(gap);
  give(std::move(passed), false);
}

void ReadableRows::give(ReadRow row, bool readable) {
  last_ = row.key;
  ready_.emplace_back(std::move(row), readable);
}

Result<ReadableRows::Got> ReadableRows::next(ReadRow& row) {
  for (;;) {
    if (!ready_.empty()) {
      const bool readable = ready_.front().second;
      row = std::move(ready_.front().first);
      ready_.pop_front();
      return readable ? Got::Row : Got::Unreadable;
    }
    if (done_) {
      if (held_.empty()) return Got::End;
      while (!held_.empty()) {
        ready_.emplace_back(std::move(held_.front()), true);
        held_.pop_front();
      }
      continue;
    }
    if (auto st = ids_ ? step_indexed() : step_plain(); !st) return fail(st.error());
  }
}

// With the index's ids: the read must give each in turn; the rows near a
// fault are checked against the index's entries.
Status ReadableRows::step_indexed() {
  if (!expected_) {
    done_ = true;
    return {};
  }
  if (point_mode_) {
    const int64_t id = *expected_;
    sqlite3_stmt* st = fetch_.raw();
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, id);
    const int rc = sqlite3_step(st);
    ReadRow r;
    bool ok = false;
    if (rc == SQLITE_ROW) {
      read_into(st, r);
      sqlite3_reset(st);
      ok = r.key.id == id && fits(r);
      if (ok) {
        auto agree = agrees(r);
        if (!agree) return fail(agree.error());
        ok = *agree;
      }
    } else {
      sqlite3_reset(st);
      if (rc != SQLITE_DONE && !damage(rc)) return fail(old_.errmsg());
    }
    r.key = {id, {}};
    r.checked = true;
    give(std::move(r), ok);
    point_run_ = ok ? point_run_ + 1 : 0;
    expected_ = id == kMinId ? std::nullopt : ids_->at_or_below(id - 1);
    if (point_run_ >= kFetchedRun) {
      point_mode_ = false;
      check_left_ = static_cast<int>(kCheckedAround);
    }
    return {};
  }

  if (!scan_) {
    // Read from just above the next id, so a page's rows before it are seen.
    scan_ = (last_ ? scan_below_ : scan_top_).raw();
    sqlite3_reset(scan_);
    if (last_) sqlite3_bind_int64(scan_, 1, last_->id);
    if (check_left_ == 0) check_left_ = static_cast<int>(kCheckedAround);
  }
  const int rc = sqlite3_step(scan_);
  if (rc == SQLITE_ROW) {
    ReadRow r;
    read_into(scan_, r);
    bool ok = r.key.id == *expected_ && fits(r);
    if (ok && check_left_ > 0) {
      --check_left_;
      auto agree = agrees(r);
      if (!agree) return fail(agree.error());
      ok = *agree;
      r.checked = true;
    }
    if (!ok) return fault();
    expected_ = r.key.id == kMinId ? std::nullopt : ids_->at_or_below(r.key.id - 1);
    last_ = r.key;
    held_.push_back(std::move(r));
    if (held_.size() > kCheckedAround) {
      ready_.emplace_back(std::move(held_.front()), true);
      held_.pop_front();
    }
    return {};
  }
  if (rc != SQLITE_DONE && !damage(rc)) {
    sqlite3_reset(scan_);
    scan_ = nullptr;
    return fail(old_.errmsg());
  }
  // The end of the read, with ids left, or a page that failed it.
  return fault();
}

// A fault: the rows held are checked against the index, and the next ids
// are fetched one by one.
Status ReadableRows::fault() {
  if (scan_) sqlite3_reset(scan_);
  scan_ = nullptr;
  while (!held_.empty()) {
    ReadRow r = std::move(held_.front());
    held_.pop_front();
    bool ok = true;
    if (!r.checked) {
      auto agree = agrees(r);
      if (!agree) return fail(agree.error());
      ok = *agree;
    }
    ready_.emplace_back(std::move(r), ok);
  }
  point_mode_ = true;
  point_run_ = 0;
  check_left_ = 0;
  return {};
}

// Without an index: rows in order while they check out; past a fault, the
// highest key below it whose row does.
Status ReadableRows::step_plain() {
  if (!scan_) {
    scan_ = (last_ ? scan_below_ : scan_top_).raw();
    sqlite3_reset(scan_);
    if (last_) {
      sqlite3_bind_int64(scan_, 1, last_->id);
      if (!table_.rowid)
        sqlite3_bind_text(scan_, 2, last_->name.data(), static_cast<int>(last_->name.size()), SQLITE_TRANSIENT);
    }
  }
  const int rc = sqlite3_step(scan_);
  if (rc == SQLITE_ROW) {
    ReadRow r;
    read_into(scan_, r);
    if (below(r.key) && fits(r)) {
      // Past a gap (every key of a table without row ids is one), and the
      // first row (the newest leaf may be the one torn), the row must be
      // where the table's search puts it.
      bool placed = true;
      if (!last_ || !table_.rowid || r.key.id != last_->id - 1) {
        auto in = in_place(r.key, last_, false);
        if (!in) {
          sqlite3_reset(scan_);
          scan_ = nullptr;
          return fail(in.error());
        }
        placed = *in;
      }
      if (placed) {
        give(std::move(r), true);
        return {};
      }
    }
  } else if (rc == SQLITE_DONE) {
    sqlite3_reset(scan_);
    scan_ = nullptr;
    done_ = true;
    return {};
  } else if (!damage(rc)) {
    sqlite3_reset(scan_);
    scan_ = nullptr;
    return fail(old_.errmsg());
  }
  sqlite3_reset(scan_);
  scan_ = nullptr;
  return search_below();
}

// Where a search for the highest row at or below `at` lands.
Result<ReadableRows::Seek> ReadableRows::seek(int64_t at, ReadRow& row) {
  sqlite3_stmt* st = seek_.raw();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, at);
  const int rc = sqlite3_step(st);
  Seek found = Seek::Bad;
  if (rc == SQLITE_ROW) {
    read_into(st, row);
    if (row.key.id <= at && below(row.key) && fits(row)) found = Seek::Row;
  } else if (rc == SQLITE_DONE) {
    found = Seek::None;
  } else if (!damage(rc)) {
    sqlite3_reset(st);
    return fail(old_.errmsg());
  }
  sqlite3_reset(st);
  if (found == Seek::Row) {
    auto in = in_place(row.key, RowKey{at, {}}, true);
    if (!in) return fail(in.error());
    if (!*in) found = Seek::Bad;
  }
  return found;
}

// A table without row ids: the rows whose first key column is `first` that
// lie below the last key and on the pages before the damaged one (a day's
// other programs), read upwards from that value's first row until the
// damage stops the read. The highest must be where the table's search puts
// it.
Status ReadableRows::same_first_below(int64_t first) {
  sqlite3_stmt* st = same_first_.raw();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, first);
  std::vector<ReadRow> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ReadRow r;
    read_into(st, r);
    if (r.key.id != first || !fits(r) || !below(r.key) || (!rows.empty() && !key_below(rows.back().key, r.key))) break;
    rows.push_back(std::move(r));
  }
  sqlite3_reset(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && !damage(rc)) return fail(old_.errmsg());
  if (rows.empty()) return {};
  auto in = in_place(rows.back().key, last_, false);
  if (!in) return fail(in.error());
  if (!*in) return {};
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) give(std::move(*it), true);
  return {};
}

// The damaged pages' range below the last key (before the first: from the
// top) is found by searches twice as far down each time, then narrowed
// between the last that failed and the first that landed on a row that
// checks out (or on none: the end).
Status ReadableRows::search_below() {
  if (last_ && last_->id == kMinId) {
    done_ = true;
    return {};
  }
  if (!table_.rowid && last_)
    if (auto st = same_first_below(last_->id); !st) return st;
  const int64_t top = last_ ? last_->id - 1 : kMaxId;
  ReadRow row;
  auto first = seek(top, row);
  if (!first) return fail(first.error());
  if (*first != Seek::Bad) {
    if (*first == Seek::Row) {
      pass_over(row.key);
      give(std::move(row), true);
    } else {
      done_ = true;
    }
    return {};
  }
  int64_t bad = top, good = 0;
  for (uint64_t step = 1;; step = step >= (uint64_t{1} << 62) ? ~uint64_t{0} : step * 2) {
    const uint64_t room = static_cast<uint64_t>(top) - static_cast<uint64_t>(kMinId);
    const int64_t at = room <= step ? kMinId : static_cast<int64_t>(static_cast<uint64_t>(top) - step);
    auto s = seek(at, row);
    if (!s) return fail(s.error());
    if (*s != Seek::Bad) {
      good = at;
      break;
    }
    if (at == kMinId) {
      done_ = true;
      return {};
    }
    bad = at;
  }
  while (static_cast<uint64_t>(bad) - static_cast<uint64_t>(good) > 1) {
    const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(good) +
                                             (static_cast<uint64_t>(bad) - static_cast<uint64_t>(good)) / 2);
    auto s = seek(mid, row);
    if (!s) return fail(s.error());
    (*s == Seek::Bad ? bad : good) = mid;
  }
  auto landed = seek(good, row);
  if (!landed) return fail(landed.error());
  if (!table_.rowid)
    if (auto st = same_first_below(bad); !st) return st;
  if (*landed == Seek::Row) {
    pass_over(row.key);
    give(std::move(row), true);
  } else {
    done_ = true;
  }
  return {};
}

}  // namespace brolt
