/*
 * Reads usage_events once and keeps the bytes in per-minute buckets, and per hour and process
 * where asked, so that later sums touch only the few rows at a period's edge. A refresh runs
 * read_changes, which has held_since compare the old mark with the table and collects the rows to
 * fold in, and then apply, which drops what retention took, merges the rest and moves the mark. An
 * answer comes in two parts: whole buckets from memory, and a Remainder that the read functions
 * sum from the table. Both parts stop at the mark's high_id, so a row written since the last
 * refresh is in neither.
 */
#include "common/usage_rollup.h"

namespace brolt {
namespace {

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 60 is 0, but the second before 1970 belongs to minute -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Rounds up through floor_div: for 61 and 60, floor_div(-61, 60) is -2, so the answer is 2; an
// exact multiple such as 120 stays at 2.
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Sums wrap like the table's 64-bit integers would overflow: never undefined.
int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

void add_to(ByteSums& s, int64_t sent, int64_t received) {
  s.sent = plus(s.sent, sent);
  s.received = plus(s.received, received);
}

// Runs a query for one number. An aggregate such as MAX or MIN over no rows still yields a row,
// holding NULL, so an empty table comes back as no value and not as an error.
template <class... A>
Result<std::optional<int64_t>> edge(Db& db, const char* sql, const A&... args) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if constexpr (sizeof...(A) > 0) st->bind_all(args...);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->col_opt_int64(0) : std::nullopt;
}

// The row with this id, if the table still holds it.
Result<std::optional<UsageRow>> row_by_id(Db& db, int64_t id) {
  auto st = db.prepare("SELECT process_name, bytes_sent, bytes_received, recorded_at FROM usage_events WHERE id = ?1;");
  if (!st) return fail(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<UsageRow>();
  return std::optional<UsageRow>(UsageRow{st->col_text(0), st->col_int64(1), st->col_int64(2), st->col_int64(3)});
}

// A read of usage_events in id order meets each id once, rising: a page
// SQLite answers without an error can still hold random bytes that read as
// ids out of order, or as an id past the table's last that ends the read.
// Such a read is damage found, noted on the connection as SQLite's own.
std::optional<std::string> id_out_of_order(Db& db, int64_t previous, int64_t id) {
  // An equal id counts as damage too: after id 40, both 40 and 12 are reported, 41 is not. The
  // caller passes the last id it accepted, or the exclusive lower bound of its query before the
  // first row.
  if (id > previous) return std::nullopt;
  std::string damage = "database disk image is malformed: usage_events reads row id " + std::to_string(id) +
                       " after row id " + std::to_string(previous);
  db.found_damage(damage);
  return damage;
}

// For a read that was to run up to `max`: with a last id of 900, a read that stopped at 850 is
// reported. Only meaningful when no row limit ended the read early.
std::optional<std::string> ended_short(Db& db, int64_t reached, int64_t max) {
  if (reached == max) return std::nullopt;
  std::string damage = "database disk image is malformed: usage_events reads no row after row id " +
                       std::to_string(reached) + ", short of its last row id " + std::to_string(max);
  db.found_damage(damage);
  return damage;
}

// A view into SQLite's own memory, good only until the statement steps again or ends; name_id
// copies a new name before that. The text is asked for before its length, since fetching it may
// convert the value. NULL gives an empty view.
std::string_view text_of(const Stmt& st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st.raw(), i))) : std::string_view();
}

}  // namespace

// last_minute_ is left out and stays null: it points into o.minutes_, and a copied pointer would
// make the next add write into the other roll-up.
UsageRollup::UsageRollup(const UsageRollup& o)
    : detail_(o.detail_),
      mark_(o.mark_),
      minutes_(o.minutes_),
      hours_(o.hours_),
      names_(o.names_),
      name_ids_(o.name_ids_) {}

UsageRollup::UsageRollup(UsageRollup&& o) noexcept
    : detail_(o.detail_),
      mark_(std::move(o.mark_)),
      minutes_(std::move(o.minutes_)),
      hours_(std::move(o.hours_)),
      names_(std::move(o.names_)),
      name_ids_(std::move(o.name_ids_)) {
  // The map's nodes now belong to this object, so the source's old pointer would let a later add
  // on it change this one's sums.
  o.last_minute_ = nullptr;
}

UsageRollup& UsageRollup::operator=(const UsageRollup& o) {
  // The copy is made in a temporary first and then moved in, so running out of memory while
  // copying leaves this roll-up as it was.
  if (this != &o) *this = UsageRollup(o);
  return *this;
}

UsageRollup& UsageRollup::operator=(UsageRollup&& o) noexcept {
  detail_ = o.detail_;
  mark_ = std::move(o.mark_);
  minutes_ = std::move(o.minutes_);
  hours_ = std::move(o.hours_);
  names_ = std::move(o.names_);
  name_ids_ = std::move(o.name_ids_);
  last_minute_ = nullptr;
  o.last_minute_ = nullptr;
  return *this;
}

// Detail stays. With high_id back at 0 the next read_changes holds nothing and reads from the
// floor id up.
void UsageRollup::clear() {
  mark_ = Mark{};
  minutes_.clear();
  last_minute_ = nullptr;
  hours_.clear();
  names_.clear();
  name_ids_.clear();
}

// Gives each name the index of its place in names_, which hours_ uses as key instead of the
// string. Numbers stay valid until clear or restore: dropping hours leaves names in place, even
// those no hour uses any more. A known name is found without building a string.
uint32_t UsageRollup::name_id(std::string_view name) {
  auto it = name_ids_.find(name);
  if (it != name_ids_.end()) return it->second;
  uint32_t id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  name_ids_.emplace(names_.back(), id);
  return id;
}

// A row at 3725 goes into minute 62 and, with PerProcess, into hour 1 under its name's number. The
// cached pointer survives new minutes, because a std::map never moves its nodes; whatever erases
// minutes must reset it.
void UsageRollup::add(std::string_view process, int64_t sent, int64_t received, int64_t at) {
  const int64_t minute = floor_div(at, kMinute);
  if (!last_minute_ || last_minute_key_ != minute) {
    last_minute_ = &minutes_[minute];
    last_minute_key_ = minute;
  }
  MinuteSums& m = *last_minute_;
  m.sent = plus(m.sent, sent);
  m.received = plus(m.received, received);
  m.rows++;
  if (detail_ == Detail::PerProcess) add_to(hours_[floor_div(at, kHour)][name_id(process)], sent, received);
}

// Adds another roll-up's buckets to this one's; its mark is not looked at, so apply sets that
// itself.
void UsageRollup::merge(const UsageRollup& other) {
  for (const auto& [minute, s] : other.minutes_) {
    MinuteSums& m = minutes_[minute];
    m.sent = plus(m.sent, s.sent);
    m.received = plus(m.received, s.received);
    m.rows += s.rows;
  }
  last_minute_ = nullptr;
  if (detail_ != Detail::PerProcess) return;
  for (const auto& [hour, procs] : other.hours_) {
    auto& mine = hours_[hour];
    // Name numbers are private to each roll-up: number 0 there may be number 3 here, so each goes
    // through its name.
    for (const auto& [id, s] : procs) add_to(mine[name_id(other.names_[id])], s.sent, s.received);
  }
}

// Minutes and hours are cut at the same instant, or the two kinds of sums would disagree: hour 10
// removes the minutes below 600. The cached bucket may be among those erased, so the pointer is
// reset.
void UsageRollup::drop_before_hour(int64_t hour) {
  minutes_.erase(minutes_.begin(), minutes_.lower_bound(hour * (kHour / kMinute)));
  hours_.erase(hours_.begin(), hours_.lower_bound(hour));
  last_minute_ = nullptr;
}

// Takes out one hour whole: for hour 10 the minutes 600 to 659, as the upper bound 660 is
// excluded.
void UsageRollup::drop_hour(int64_t hour) {
  minutes_.erase(minutes_.lower_bound(hour * (kHour / kMinute)), minutes_.lower_bound((hour + 1) * (kHour / kMinute)));
  hours_.erase(hour);
  last_minute_ = nullptr;
}

Result<std::optional<int64_t>> UsageRollup::read_max_id(Db& db) {
  return edge(db, "SELECT MAX(id) FROM usage_events;");
}

Result<UsageRollup::Mark> UsageRollup::read_mark(Db& db, const UsageRowsMark& rows, int64_t high_id) {
  Mark m;
  m.rows = rows;
  m.high_id = high_id;
  // With nothing folded in there is no row to remember, and last_row stays empty.
  if (high_id != 0) {
    auto last = row_by_id(db, high_id);
    if (!last) return fail(last.error());
    m.last_row = *last;
  }
  return m;
}

Result<UsageRollup::Held> UsageRollup::held_since(Db& db, const Mark& from, const UsageRowsMark& now,
                                                  std::optional<int64_t> max_id) {
  using What = Held::What;
  // Either change alters which rows the figures count, so sums made under the old mark cannot be
  // corrected piece by piece.
  if (from.rows.epoch != now.epoch || from.rows.carried_below != now.carried_below) return Held{What::Unknown, {}};
  const int64_t floor = floor_id(now);
  if (from.high_id == 0 || from.high_id <= floor) return Held{};  // nothing held
  // The same table still holds the last row read, unchanged.
  if (!max_id || *max_id < from.high_id) return Held{What::Unknown, {}};
  // A last id that is high enough proves little, since a new table may have grown past it; the
  // row's content is compared as well. If retention deleted that very row, the answer is Unknown
  // too and the roll-up is built again.
  auto last = row_by_id(db, from.high_id);
  if (!last) return fail(last.error());
  if (*last != from.last_row) return Held{What::Unknown, {}};
  // An unchanged retention mark means no held row was pruned, which spares the search for the
  // oldest one.
  if (from.rows.pruned == now.pruned) return Held{};
  // Retention deletes the oldest rows by time, then id: every row held that
  // went lies at or before the oldest one left. The minimum comes off the
  // time index; the unary plus keeps SQLite from walking the row ids.
  auto oldest =
      edge(db, "SELECT MIN(recorded_at) FROM usage_events WHERE +id > ?1 AND +id <= ?2;", floor, from.high_id);
  if (!oldest) return fail(oldest.error());
  return Held{What::FromOldest, *oldest};
}

// The mark, the last id and the rows must come from one snapshot: a retention batch committed
// between these reads would pair an old mark with a table already cut.
Result<UsageRollupChanges> UsageRollup::read_changes(Db& db, const Mark& from, Detail detail, int64_t max_rows) {
  UsageRollupChanges c;
  c.from = from;
  c.hour_rows = UsageRollup(detail);
  c.new_rows = UsageRollup(detail);

  auto rows = read_usage_rows_mark(db);
  if (!rows) return fail(rows.error());
  auto max_id = read_max_id(db);
  if (!max_id) return fail(max_id.error());
  auto held = held_since(db, from, *rows, *max_id);
  if (!held) return fail(held.error());
  const int64_t floor = floor_id(*rows);
  // Nothing held is left: every row still to read is a new one.
  const bool from_oldest = held->what == Held::What::FromOldest;
  c.reset = held->what == Held::What::Unknown || (from_oldest && !held->oldest);
  if (from_oldest && held->oldest) {
    // Every hour before the oldest row left is gone, and its own hour may
    // have lost part of its rows.
    const int64_t hour = floor_div(*held->oldest, kHour);
    // An oldest row at 7500 gives hour 2, so the rows from 7200 up to but not including 10800 are
    // read again.
    c.kept_from_hour = hour;
    auto st = db.prepare(
        "SELECT process_name, bytes_sent, bytes_received, recorded_at FROM usage_events "
        "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND +id <= ?3 AND +id > ?4;");
    if (!st) return fail(st.error());
    // Bounded by from.high_id, because newer rows of the same hour arrive through new_rows and
    // would otherwise be counted twice.
    st->bind_all(hour * kHour, (hour + 1) * kHour, from.high_id, floor);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      c.hour_rows.add(text_of(*st, 0), st->col_int64(1), st->col_int64(2), st->col_int64(3));
      c.rows_read++;
    }
  }

  // On a reset everything above the floor is new; otherwise reading goes on after the last row
  // folded in. `high` starts at what stays held, so a read that finds no new row leaves the mark's
  // id in place, or at 0 after a reset.
  const int64_t after = c.reset ? floor : std::max(from.high_id, floor);
  int64_t high = c.reset ? 0 : from.high_id;
  if (*max_id && **max_id > after) {
    const int64_t max = **max_id;
    // Sums alone need no names. A negative limit is none.
    auto st = db.prepare(detail == Detail::PerProcess
                             ? "SELECT id, process_name, bytes_sent, bytes_received, recorded_at FROM usage_events "
                               "WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3;"
                             : "SELECT id, NULL, bytes_sent, bytes_received, recorded_at FROM usage_events "
                               "WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3;");
    if (!st) return fail(st.error());
    st->bind_all(after, max, max_rows > 0 ? max_rows : int64_t{-1});
    int64_t reached = after;
    int64_t scanned = 0;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const int64_t id = st->col_int64(0);
      if (auto damage = id_out_of_order(db, reached, id)) return fail(*damage);
      // `high` follows the last row really read, not `max`, so the new mark after a limited read
      // is where the next step goes on.
      reached = high = id;
      c.new_rows.add(text_of(*st, 1), st->col_int64(2), st->col_int64(3), st->col_int64(4));
      c.rows_read++;
      scanned++;
    }
    // Short of its limit, the read ends at the table's last row, which is
    // there: a damaged leaf can read as the end of the rows.
    if (!(max_rows > 0 && scanned == max_rows))
      if (auto damage = ended_short(db, reached, max)) return fail(*damage);
    // With a limit of 1000 and ids 1 to 2500, the first two steps end at 1000 and 2000 and are
    // incomplete; the third reads 500 rows and reaches 2500. A limit met exactly on the last row
    // is complete at once.
    c.complete = reached == max;
  }
  auto to = read_mark(db, *rows, high);
  if (!to) return fail(to.error());
  c.to = std::move(*to);
  return c;
}

Status UsageRollup::check_every_row(Db& db, const Mark& mark, int64_t rows) {
  // Rows at ids up to 0 (only another program writes them) no read by id
  // takes in, nor those up to carried_below (counted by the sums of rows
  // still to carry).
  const int64_t floor = std::max<int64_t>(floor_id(mark.rows), 0);
  auto all = db.query_int64(kUsageRowsCountSql);
  if (!all) return fail(all.error());
  auto below = edge(db, "SELECT COUNT(*) FROM usage_events WHERE id <= ?1;", floor);
  if (!below) return fail(below.error());
  // Of 1000 rows with 200 at or below the floor, 800 should have been read; when `rows` is 800 the
  // walk below is skipped.
  const int64_t counted = *all - below->value_or(0);
  if (counted == rows) return {};
  // The table's own b-tree in id order, against the index's count.
  auto st = db.prepare("SELECT id FROM usage_events WHERE id > ?1 ORDER BY id;");
  if (!st) return fail(st.error());
  st->bind(1, floor);
  int64_t walked = 0, last_id = floor;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const int64_t id = st->col_int64(0);
    if (auto damage = id_out_of_order(db, last_id, id)) return fail(*damage);
    last_id = id;
    walked++;
  }
  // The walk agrees with the index, so the table adds up and the difference lies only in what the
  // roll-up was able to read: no error.
  if (walked == counted) return {};
  std::string damage = "database disk image is malformed: usage_events reads " + std::to_string(walked) +
                       " rows where its index counts " + std::to_string(counted);
  db.found_damage(damage);
  return fail(damage);
}

bool UsageRollup::apply(UsageRollupChanges&& c) {
  // Two threads may read changes from the same mark; the first to apply moves it, and the second
  // is refused here instead of adding the same rows again.
  if (c.from != mark_) return false;
  if (c.reset) clear();
  if (c.kept_from_hour) {
    // The cut hour is emptied before its remaining rows are merged, or those would be added on top
    // of their old sums. All dropping comes before new_rows is merged, since new rows may fall
    // into that hour as well.
    drop_before_hour(*c.kept_from_hour);
    drop_hour(*c.kept_from_hour);
    merge(c.hour_rows);
  }
  merge(c.new_rows);
  mark_ = c.to;
  return true;
}

// The changes are read from the current mark, so apply accepts them as long as nothing else
// changes the roll-up meanwhile. An error returns before anything is folded in.
Status UsageRollup::refresh(Db& db) {
  auto changes = read_changes(db, mark_, detail_);
  if (!changes) return fail(changes.error());
  apply(std::move(*changes));
  return {};
}

Result<bool> UsageRollup::refresh_step(Db& db, int64_t max_rows) {
  auto changes = read_changes(db, mark_, detail_, max_rows);
  if (!changes) return fail(changes.error());
  const bool complete = changes->complete;
  apply(std::move(*changes));
  return complete;
}

// A start of 125 rounds up to minute 3: memory answers from 180 on and the remainder is [125,
// 180). A start of 120 is a whole minute, and the remainder is empty. The caller must add the
// remainder's rows for a full answer.
ByteSums UsageRollup::sums_since(int64_t start, Remainder* rest) const {
  const int64_t first = ceil_div(start, kMinute);
  *rest = Remainder{start, first * kMinute, floor_id(mark_.rows), mark_.high_id};
  ByteSums sum;
  for (auto it = minutes_.lower_bound(first); it != minutes_.end(); ++it)
    add_to(sum, it->second.sent, it->second.received);
  return sum;
}

// Works by whole hours, so the remainder can span up to 3599 seconds. Sums are gathered by name
// number first and each name is copied once at the end. A Totals roll-up keeps no hours and cannot
// answer this.
std::unordered_map<std::string, ByteSums> UsageRollup::processes_since(int64_t start, Remainder* rest) const {
  const int64_t first = ceil_div(start, kHour);
  *rest = Remainder{start, first * kHour, floor_id(mark_.rows), mark_.high_id};
  std::unordered_map<uint32_t, ByteSums> by_id;
  for (auto it = hours_.lower_bound(first); it != hours_.end(); ++it)
    for (const auto& [id, s] : it->second) add_to(by_id[id], s.sent, s.received);
  std::unordered_map<std::string, ByteSums> out;
  for (const auto& [id, s] : by_id) out.emplace(names_[id], s);
  return out;
}

// A day starts on a whole minute, so no bucket straddles two days. The remainder is shorter than a
// minute and lies wholly in the day of `start`, where the caller has to add it.
std::map<int64_t, int64_t> UsageRollup::days_since(int64_t start, Remainder* rest) const {
  const int64_t first = ceil_div(start, kMinute);
  *rest = Remainder{start, first * kMinute, floor_id(mark_.rows), mark_.high_id};
  std::map<int64_t, int64_t> days;
  for (auto it = minutes_.lower_bound(first); it != minutes_.end(); ++it) {
    int64_t& d = days[floor_div(it->first * kMinute, kDay)];
    d = plus(d, plus(it->second.sent, it->second.received));
  }
  return days;
}

// Covers the rows held now; bytes of rows that retention removed drop out with their buckets.
int64_t UsageRollup::lifetime() const {
  int64_t total = 0;
  for (const auto& [minute, s] : minutes_) total = plus(total, plus(s.sent, s.received));
  return total;
}

int64_t UsageRollup::row_count() const {
  int64_t rows = 0;
  for (const auto& [minute, s] : minutes_) rows += s.rows;
  return rows;
}

Result<ByteSums> UsageRollup::read_sums(Db& db, const Remainder& r) {
  if (r.empty()) return ByteSums{};
  // The unary plus keeps SQLite off the row ids, leaving the narrow time range to choose the rows.
  // SUM over no rows is NULL, hence the COALESCE.
  auto st = db.prepare(
      "SELECT COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
      "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND +id <= ?3 AND +id > ?4;");
  if (!st) return fail(st.error());
  st->bind_all(r.from, r.to, r.high_id, r.low_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return ByteSums{};
  return ByteSums{st->col_int64(0), st->col_int64(1)};
}

Result<std::unordered_map<std::string, ByteSums>> UsageRollup::read_processes(Db& db, const Remainder& r) {
  std::unordered_map<std::string, ByteSums> out;
  if (r.empty()) return out;
  auto st = db.prepare(
      "SELECT process_name, COALESCE(SUM(bytes_sent), 0), COALESCE(SUM(bytes_received), 0) FROM usage_events "
      "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND +id <= ?3 AND +id > ?4 GROUP BY +process_name;");
  if (!st) return fail(st.error());
  st->bind_all(r.from, r.to, r.high_id, r.low_id);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // Added and not just inserted, so groups whose names read as the same string are summed
    // together.
    add_to(out[st->col_text(0)], st->col_int64(1), st->col_int64(2));
  }
  return out;
}

Result<std::pair<int64_t, int64_t>> UsageRollup::read_count_and_bytes(Db& db, const Remainder& r) {
  if (r.empty()) return std::pair<int64_t, int64_t>{0, 0};
  auto st = db.prepare(
      "SELECT COUNT(*), COALESCE(SUM(bytes_sent + bytes_received), 0) FROM usage_events "
      "WHERE recorded_at >= ?1 AND recorded_at < ?2 AND +id <= ?3 AND +id > ?4;");
  if (!st) return fail(st.error());
  st->bind_all(r.from, r.to, r.high_id, r.low_id);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::pair<int64_t, int64_t>{0, 0};
  return std::pair{st->col_int64(0), st->col_int64(1)};
}

Result<std::optional<UsageRow>> UsageRollup::read_row(Db& db, int64_t id) { return row_by_id(db, id); }

// Does not refresh first: rows above the mark's high_id stay uncounted until the caller does.
Result<ByteSums> UsageRollup::since(Db& db, int64_t start) const {
  Remainder rest;
  ByteSums sum = sums_since(start, &rest);
  auto part = read_sums(db, rest);
  if (!part) return fail(part.error());
  add_to(sum, part->sent, part->received);
  return sum;
}

bool UsageRollup::restore(const Mark& mark, std::map<int64_t, MinuteSums> minutes, std::vector<std::string> names,
                          HourSums hours) {
  // Checked before anything is cleared, so a refusal leaves the roll-up untouched. merge and
  // processes_since index names_ by these numbers without a check of their own.
  for (const auto& [hour, procs] : hours)
    for (const auto& [id, s] : procs)
      if (id >= names.size()) return false;
  clear();
  mark_ = mark;
  minutes_ = std::move(minutes);
  // A Totals roll-up takes the minutes only; the names and hours passed in are dropped.
  if (detail_ != Detail::PerProcess) return true;
  names_ = std::move(names);
  for (uint32_t id = 0; id < names_.size(); id++) name_ids_.emplace(names_[id], id);
  hours_ = std::move(hours);
  return true;
}

}  // namespace brolt
