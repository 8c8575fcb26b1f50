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

std::optional<int64_t> IndexedIds::at_or_above(int64_t id) const {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), id,
                             [](const std::pair<int64_t, int64_t>& r, int64_t v) { return r.second < v; });
  if (it == runs_.end()) return std::nullopt;
  return std::max(it->first, id);
}

std::optional<int64_t> IndexedIds::lowest() const {
  return runs_.empty() ? std::nullopt : std::optional(runs_.front().first);
}

std::optional<int64_t> IndexedIds::highest() const {
  return runs_.empty() ? std::nullopt : std::optional(runs_.back().second);
}

Result<std::unique_ptr<ReadableRows>> ReadableRows::open(Db& old, const OwnTable& table, std::optional<RowKey> after,
                                                         std::shared_ptr<const IndexedIds> ids,
                                                         std::optional<RowKey> until) {
  auto kind = same_kind(old, table);
  if (!kind) return fail(kind.error());
  if (!*kind) return fail(fmt::format("no table {} of ours", table.name));
  std::unique_ptr<ReadableRows> r(new ReadableRows(old, table));
  r->ids_ = std::move(ids);
  r->until_ = std::move(until);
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
  std::string sql_first, sql_above, sql_fetch, sql_seek, sql_next, sql_same, sql_down, sql_down_from;
  if (table_.rowid) {
    const std::string select = "SELECT rowid" + cols + " FROM " + name;
    sql_first = select + " ORDER BY rowid;";
    sql_down = select + " ORDER BY rowid DESC;";
    sql_down_from = select + " WHERE rowid < ?1 ORDER BY rowid DESC;";
    sql_above = select + " WHERE rowid > ?1 ORDER BY rowid;";
    sql_fetch = select + " WHERE rowid = ?1;";
    sql_seek = select + " WHERE rowid >= ?1 ORDER BY rowid LIMIT 1;";
    sql_next = "SELECT rowid FROM " + name + " WHERE rowid < ?1 ORDER BY rowid DESC LIMIT 1;";
  } else {
    const std::string k1 = quoted(columns_[0]->name), k2 = quoted(columns_[1]->name);
    const std::string select = "SELECT " + cols.substr(2) + " FROM " + name;
    const std::string order = fmt::format(" ORDER BY {}, {}", k1, k2);
    sql_first = select + order + ";";
    sql_above = fmt::format("{} WHERE ({}, {}) > (?1, ?2){};", select, k1, k2, order);
    sql_seek = fmt::format("{} WHERE {} >= ?1{} LIMIT 1;", select, k1, order);
    sql_next = fmt::format("SELECT {0}, {1} FROM {2} WHERE ({0}, {1}) < (?1, ?2) ORDER BY {0} DESC, {1} DESC LIMIT 1;",
                           k1, k2, name);
    sql_same = fmt::format("{} WHERE {} = ?1 ORDER BY {} DESC, {} DESC;", select, k1, k1, k2);
  }
  for (auto [stmt, sql] :
       {std::pair{&scan_first_, &sql_first}, std::pair{&scan_above_, &sql_above}, std::pair{&fetch_, &sql_fetch},
        std::pair{&seek_, &sql_seek}, std::pair{&next_below_, &sql_next}, std::pair{&same_first_, &sql_same},
        std::pair{&scan_down_, &sql_down}, std::pair{&scan_down_from_, &sql_down_from}}) {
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
  if (table_.autoincrement) {
    // The highest id the table gave: a fault past its last readable row
    // passes over the ids up to there.
    auto seq = old_.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?1;");
    if (seq && seq->bind(1, table_.name).step().value_or(false)) ceiling_ = seq->col_integer(0);
  }
  if (ids_) {
    expected_ = last_ ? expected_after(last_->id) : ids_->lowest();
    if (expected_ && until_ && *expected_ >= until_->id) expected_.reset();
    done_ = !expected_;
  }
  return {};
}

// The index's next id above `id`, short of the end.
std::optional<int64_t> ReadableRows::expected_after(int64_t id) const {
  if (id == kMaxId) return std::nullopt;
  auto next = ids_->at_or_above(id + 1);
  if (next && until_ && *next >= until_->id) return std::nullopt;
  return next;
}

void ReadableRows::read_into(sqlite3_stmt* st, ReadRow& row) const {
  row.values.resize(columns_.size());
  row.checked = false;
  row.ids = 1;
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

bool ReadableRows::above(const RowKey& key) const { return !last_ || key_below(*last_, key); }

bool ReadableRows::before_end(const RowKey& key) const { return !until_ || key_below(key, *until_); }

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

// Whether the table's own search, from `key` down, finds no row after
// `after` (by_first: none whose first key column is at or above
// `after.id`; none given: no row at all). A leaf written over by another
// answers rows, in order, that lie elsewhere in the table: the search, led
// by the pages above, finds the rows that really come before them. A row
// before it at or above `key` tells nothing of `key`'s own place (the page
// before it is the damaged one).
Result<bool> ReadableRows::in_place(const RowKey& key, const std::optional<RowKey>& after, bool by_first) {
  sqlite3_stmt* st = next_below_.raw();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, key.id);
  if (!table_.rowid) sqlite3_bind_text(st, 2, key.name.data(), static_cast<int>(key.name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  RowKey before;
  if (rc == SQLITE_ROW) {
    before.id = sqlite3_column_int64(st, 0);
    if (!table_.rowid) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      before.name.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    }
  }
  sqlite3_reset(st);
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE || damage(rc)) return true;
    return fail(old_.errmsg());
  }
  if (!key_below(before, key)) return true;
  if (!after) return false;
  return by_first ? before.id < after->id : !key_below(*after, before);
}

// The ids between the last key given and `landed`, the row a search above a
// fault found: rows that could not be read, as far as a table whose ids go
// up one by one tells. Below the first row nothing is known: retention
// deletes the oldest.
void ReadableRows::pass_over(const RowKey& landed) {
  if (!table_.rowid || !last_ || landed.id <= last_->id) return;
  const uint64_t gap = static_cast<uint64_t>(landed.id) - static_cast<uint64_t>(last_->id) - 1;
  if (gap == 0) return;
  ReadRow passed;
  passed.key = {landed.id - 1, {}};
  passed.ids = gap > static_cast<uint64_t>(kMaxId) ? kMaxId : static_cast<int64_t>(gap);
  give(std::move(passed), false);
}

// No row that checks out past a fault: the ids after the last row up to
// the end (the table's counter, or where the read stops) could not be read.
void ReadableRows::end_of_rows() {
  done_ = true;
  if (!table_.rowid || !last_) return;
  std::optional<int64_t> end = ceiling_;
  if (until_ && (!end || *end >= until_->id)) end = until_->id == kMinId ? std::nullopt : std::optional(until_->id - 1);
  if (!end || *end <= last_->id) return;
  ReadRow passed;
  passed.key = {*end, {}};
  const uint64_t gap = static_cast<uint64_t>(*end) - static_cast<uint64_t>(last_->id);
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
    r.ids = 1;
    last_ = r.key;
    fetched_.emplace_back(std::move(r), ok);
    point_run_ = ok ? point_run_ + 1 : 0;
    expected_ = expected_after(id);
    if (point_run_ >= kFetchedRun || !expected_) {
      point_mode_ = false;
      check_left_ = static_cast<int>(kCheckedAround);
      return settle_fetched();
    }
    return {};
  }

  if (!scan_) {
    // Read from just after the last key, so a page's rows before the next
    // id are seen.
    scan_ = (last_ ? scan_above_ : scan_first_).raw();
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
    expected_ = expected_after(r.key.id);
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

// The rows fetched one by one past a fault, once the fetches run whole
// again or end. A fetch searches a page through its cells' keys: on a page
// torn or written over in part it can miss a row whose own cell stayed
// whole, which a read downward from the rows above it, leaf by leaf through
// the cells in the page's order, still finds: the ids that failed are read
// so, for as long as the rows come as the index lists them and check out.
Status ReadableRows::settle_fetched() {
  size_t failed_last = fetched_.size();
  for (size_t i = fetched_.size(); i-- > 0;)
    if (!fetched_[i].second) {
      failed_last = i;
      break;
    }
  if (failed_last < fetched_.size()) {
    // From the first row above the failed ones that checked out, or from
    // the end of the read.
    std::optional<int64_t> from;
    for (size_t i = failed_last + 1; i < fetched_.size() && !from; ++i)
      if (fetched_[i].second) from = fetched_[i].first.key.id;
    if (!from && until_) from = until_->id;
    sqlite3_stmt* st = (from ? scan_down_from_ : scan_down_).raw();
    sqlite3_reset(st);
    if (from) sqlite3_bind_int64(st, 1, *from);
    size_t at = failed_last;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc != SQLITE_ROW) {
        sqlite3_reset(st);
        if (rc != SQLITE_DONE && !damage(rc)) return fail(old_.errmsg());
        break;
      }
      ReadRow r;
      read_into(st, r);
      if (r.key.id != fetched_[at].first.key.id || !fits(r)) break;
      if (!fetched_[at].second) {
        auto agree = agrees(r);
        if (!agree) {
          sqlite3_reset(st);
          return fail(agree.error());
        }
        if (!*agree) break;
        r.checked = true;
        fetched_[at] = {std::move(r), true};
      }
      if (at == 0) break;
      --at;
    }
    sqlite3_reset(st);
  }
  for (auto& [row, ok] : fetched_) ready_.emplace_back(std::move(row), ok);
  fetched_.clear();
  return {};
}

// Without an index: rows in order while they check out; past a fault, the
// lowest key above it whose row does.
Status ReadableRows::step_plain() {
  if (!scan_) {
    scan_ = (last_ ? scan_above_ : scan_first_).raw();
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
    if (above(r.key) && fits(r)) {
      // Past a gap (every key of a table without row ids is one), and the
      // first row (the oldest leaf may be the one torn), the row must be
      // where the table's search puts it.
      bool placed = true;
      if (!last_ || !table_.rowid || r.key.id != last_->id + 1) {
        auto in = in_place(r.key, last_, false);
        if (!in) {
          sqlite3_reset(scan_);
          scan_ = nullptr;
          return fail(in.error());
        }
        placed = *in;
      }
      if (placed) {
        if (before_end(r.key)) {
          give(std::move(r), true);
        } else {
          sqlite3_reset(scan_);
          scan_ = nullptr;
          done_ = true;
        }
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
  return search_above();
}

// Where a search for the lowest row at or above `at` lands.
Result<ReadableRows::Seek> ReadableRows::seek(int64_t at, ReadRow& row) {
  sqlite3_stmt* st = seek_.raw();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, at);
  const int rc = sqlite3_step(st);
  Seek found = Seek::Bad;
  if (rc == SQLITE_ROW) {
    read_into(st, row);
    if (row.key.id >= at && above(row.key) && fits(row)) found = Seek::Row;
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
// lie above the last key and on the pages after the damaged one (a day's
// other programs), read downwards from that value's last row until the
// damage stops the read. The lowest must be where the table's search puts
// it.
Status ReadableRows::same_first_above(int64_t first) {
  sqlite3_stmt* st = same_first_.raw();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, first);
  std::vector<ReadRow> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ReadRow r;
    read_into(st, r);
    if (r.key.id != first || !fits(r) || !above(r.key) || !before_end(r.key) ||
        (!rows.empty() && !key_below(r.key, rows.back().key)))
      break;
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

// The damaged pages' range above the last key (before the first: from the
// bottom) is found by searches twice as far up each time, then narrowed
// between the last that failed and the first that landed on a row that
// checks out (or on none: the end).
Status ReadableRows::search_above() {
  if (last_ && last_->id == kMaxId) {
    done_ = true;
    return {};
  }
  if (!table_.rowid && last_)
    if (auto st = same_first_above(last_->id); !st) return st;
  // Where the read ends: a search landing at or past it ends the read.
  int64_t limit = kMaxId;
  if (until_) {
    if (table_.rowid && until_->id == kMinId) {
      done_ = true;
      return {};
    }
    limit = table_.rowid ? until_->id - 1 : until_->id;
  }
  const int64_t bottom = last_ ? last_->id + 1 : kMinId;
  if (bottom > limit) {
    end_of_rows();
    return {};
  }
  const auto land = [&](Seek s, ReadRow& row) {
    if (s == Seek::Row && before_end(row.key)) {
      pass_over(row.key);
      give(std::move(row), true);
    } else {
      end_of_rows();
    }
  };
  ReadRow row;
  auto first = seek(bottom, row);
  if (!first) return fail(first.error());
  if (*first != Seek::Bad) {
    land(*first, row);
    return {};
  }
  int64_t bad = bottom, good = 0;
  for (uint64_t step = 1;; step = step >= (uint64_t{1} << 62) ? ~uint64_t{0} : step * 2) {
    const uint64_t room = static_cast<uint64_t>(limit) - static_cast<uint64_t>(bottom);
    const int64_t at = room <= step ? limit : static_cast<int64_t>(static_cast<uint64_t>(bottom) + step);
    auto s = seek(at, row);
    if (!s) return fail(s.error());
    if (*s != Seek::Bad) {
      good = at;
      break;
    }
    if (at == limit) {
      end_of_rows();
      return {};
    }
    bad = at;
  }
  while (static_cast<uint64_t>(good) - static_cast<uint64_t>(bad) > 1) {
    const int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(bad) +
                                             (static_cast<uint64_t>(good) - static_cast<uint64_t>(bad)) / 2);
    auto s = seek(mid, row);
    if (!s) return fail(s.error());
    (*s == Seek::Bad ? bad : good) = mid;
  }
  auto landed = seek(good, row);
  if (!landed) return fail(landed.error());
  if (!table_.rowid)
    if (auto st = same_first_above(bad); !st) return st;
  land(*landed, row);
  return {};
}

}  // namespace brolt
