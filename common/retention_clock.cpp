#include "common/retention_clock.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <date/date.h>
#include <fmt/format.h>

#include "common/local_zone.h"
#include "common/usage_retention.h"

namespace brolt {
namespace {

// One part of how far the clock reads past the date proven by running.
struct Level {
  enum class State : char {
    Doubted = 'd',    // the clock reads past it; not believed yet
    Believed = 'u',   // believed without the proof of its count (the first date seen, the kernel's word)
    TakenBack = 'p',  // a put-back took it back; its count stands still
  };
  enum class Kind : char {
    Boot = 'b',  // met at a boot's timely first pass: a power-off, most likely
    Late = 'n',  // met by a first pass late into a boot: a power-off or a setting
    Set = 's',   // set while the machine ran
  };
  int64_t amount = 0;
  int64_t counted = 0;  // running time counted up to `since`
  int64_t since = 0;    // the running total then; for one taken back, when it was
  Kind kind = Kind::Set;
  State state = State::Doubted;

  int64_t count(int64_t ran) const {
    return state == State::TakenBack ? counted : counted + std::max<int64_t>(ran - since, 0);
  }
  int64_t needed() const { return kind == Kind::Boot ? kRetentionJumpConfirmSeconds : kRetentionStepConfirmSeconds; }
  // When it was first seen, in running time: what shares a slot with it.
  int64_t seen(int64_t ran) const { return ran - count(ran); }
};
using State = Level::State;
using Kind = Level::Kind;

// Where the clock stands against the time that ran. While the clock reads
// at or past the date proven, trusted = proven + what is believed, and the
// clock read trusted + what is doubted at the last pass. Behind it, trusted
// is the clock and nothing is believed or doubted above it.
struct Ledger {
  int64_t trusted = 0;
  int64_t proven = 0;
  // Boot-clock seconds the passes saw run, summed over boots: what every
  // count is measured on.
  int64_t ran = 0;
  // While the clock reads behind the date proven: the running total when it
  // fell behind.
  int64_t behind_since = 0;
  std::vector<Level> levels;
  std::optional<BootReading> boot;  // at the latest pass

  int64_t sum(State s) const {
    int64_t total = 0;
    for (const Level& l : levels)
      if (l.state == s) total += l.amount;
    return total;
  }
  bool behind() const { return trusted < proven; }
};

// Anyone in the users' group can write usage.db: a kept value of another
// type, or outside the dates the clock can read, is no value at all.
std::optional<int64_t> date_col(const Stmt& st, int i) {
  auto v = st.col_integer(i);
  if (v && (*v < 0 || *v > kLatestCalendarUnixSecs)) return std::nullopt;
  return v;
}

// The list as this version writes it: "2:" then
// "amount,counted,since,kind,state" items joined by ';'.
constexpr std::string_view kLevelsPrefix = "2:";
constexpr int kMaxLevelsText = 64 * static_cast<int>(kRetentionMaxDoubts);

// A number and the ',' after it, taken off the front of `text`.
bool read_field(std::string_view& text, int64_t& out) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view field = text.substr(0, comma);
  auto r = std::from_chars(field.begin(), field.end(), out);
  if (r.ec != std::errc{} || r.ptr != field.end()) return false;
  text.remove_prefix(comma + 1);
  return true;
}

// Items separated by ';'; each read by `item`, none for one that fails.
template <class F>
std::optional<std::vector<Level>> read_items(std::string_view text, F&& item) {
  std::vector<Level> out;
  while (!text.empty()) {
    if (out.size() >= kRetentionMaxDoubts) return std::nullopt;
    const size_t end = std::min(text.find(';'), text.size());
    auto level = item(text.substr(0, end));
    if (!level || level->amount <= 0 || level->amount > kLatestCalendarUnixSecs) return std::nullopt;
    out.push_back(*level);
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  return out;
}

std::optional<std::vector<Level>> parse_levels(std::string_view text, int64_t ran) {
  return read_items(text, [&](std::string_view t) -> std::optional<Level> {
    Level l;
    if (!read_field(t, l.amount) || !read_field(t, l.counted) || !read_field(t, l.since)) return std::nullopt;
    if (t.size() != 3 || t[1] != ',') return std::nullopt;
    if (std::string_view("bns").find(t[0]) == std::string_view::npos ||
        std::string_view("dup").find(t[2]) == std::string_view::npos)
      return std::nullopt;
    l.kind = static_cast<Kind>(t[0]);
    l.state = static_cast<State>(t[2]);
    if (l.counted < 0 || l.counted > kLatestCalendarUnixSecs || l.since < 0) return std::nullopt;
    // A count ahead of the running total has run nothing since.
    l.since = std::min(l.since, ran);
    return l;
  });
}

// The previous version's list: "amount,seen_run,s|b", all of it doubted.
std::optional<std::vector<Level>> parse_previous_levels(std::string_view text, int64_t ran) {
  return read_items(text, [&](std::string_view t) -> std::optional<Level> {
    Level l;
    int64_t seen = 0;
    if (!read_field(t, l.amount) || !read_field(t, seen) || seen < 0) return std::nullopt;
    if (t != "s" && t != "b") return std::nullopt;
    l.kind = t == "s" ? Kind::Set : Kind::Boot;
    l.counted = std::max<int64_t>(ran - seen, 0);
    l.since = ran;
    return l;
  });
}

std::string format_levels(const Ledger& s) {
  std::string out(kLevelsPrefix);
  for (const Level& l : s.levels) {
    // A counting one is written as counted up to now.
    const int64_t counted = l.count(s.ran), since = l.state == State::TakenBack ? l.since : s.ran;
    out += fmt::format("{}{},{},{},{},{}", out.size() == kLevelsPrefix.size() ? "" : ";", l.amount, counted, since,
                       static_cast<char>(l.kind), static_cast<char>(l.state));
  }
  return out;
}

// A date believed without proof: the first one seen, an older version's.
// It is proven once it has run a week, like a setting.
Level unproven(int64_t date, int64_t ran) {
  return Level{.amount = date, .counted = 0, .since = ran, .kind = Kind::Set, .state = State::Believed};
}

// What this version keeps is read whole or not at all: a list that cannot
// be read, or that does not add up, believes the kept date without proof.
Ledger nonsense_levels(Ledger s) {
  s.levels.clear();
  s.proven = 0;
  if (s.trusted > 0) s.levels.push_back(unproven(s.trusted, s.ran));
  return s;
}

Result<std::optional<Ledger>> read_state(Db& db) {
  auto st = db.prepare(
      "SELECT trusted_at, jump_seen_at, jump_last_at, jump_held, boot_id, boot_at, jump_stepped, ceiling_at, "
      "ran_total, doubts, ceiling_since FROM retention_clock WHERE id = 1;");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Ledger>();
  auto trusted = date_col(*st, 0);
  if (!trusted) return std::optional<Ledger>();
  Ledger s{.trusted = *trusted};
  auto ran = st->col_integer(8);
  s.ran = ran && *ran >= 0 && *ran <= kLatestCalendarUnixSecs ? *ran : 0;
  auto id = sqlite3_column_type(st->raw(), 4) == SQLITE_TEXT ? st->col_opt_text(4) : std::nullopt;
  auto at = st->col_integer(5);
  if (id && !id->empty() && id->size() <= 64 && at && *at >= 0) s.boot = BootReading{*id, *at};

  const int type = sqlite3_column_type(st->raw(), 9);
  if (type == SQLITE_TEXT && sqlite3_column_bytes(st->raw(), 9) > kMaxLevelsText)
    return std::optional(nonsense_levels(s));
  const std::string text = type == SQLITE_TEXT ? st->col_text(9) : std::string();
  if (type == SQLITE_TEXT && text.starts_with(kLevelsPrefix)) {
    auto levels = parse_levels(std::string_view(text).substr(kLevelsPrefix.size()), s.ran);
    if (!levels) return std::optional(nonsense_levels(s));
    s.levels = std::move(*levels);
    const int64_t believed = s.sum(State::Believed), doubted = s.sum(State::Doubted);
    if (believed > s.trusted || s.trusted + doubted > kLatestCalendarUnixSecs) return std::optional(nonsense_levels(s));
    s.proven = s.trusted - believed;
    // The date proven, kept apart while the clock reads behind it.
    auto ceiling = date_col(*st, 7);
    if (ceiling && *ceiling > s.trusted) {
      if (believed > 0 || doubted > 0) return std::optional(nonsense_levels(s));
      // Without the time the clock fell behind it (a file this version's
      // predecessor wrote, a value no pass writes) it may have stood there
      // any time: the put-back is believed.
      auto since = st->col_integer(10);
      if (since && *since >= 0 && *since <= s.ran) {
        s.proven = *ceiling;
        s.behind_since = *since;
      }
    }
    return std::optional(s);
  }
  // An older version's date is believed without proof: its ceiling was
  // any date it believed.
  s.levels.push_back(unproven(s.trusted, s.ran));
  if (type == SQLITE_TEXT) {
    // The previous version's list.
    auto levels = parse_previous_levels(text, s.ran);
    if (!levels) return std::optional(nonsense_levels(s));
    int64_t doubted = 0;
    for (const Level& l : *levels) doubted += l.amount;
    if (s.trusted + doubted > kLatestCalendarUnixSecs) return std::optional(nonsense_levels(s));
    s.levels.insert(s.levels.end(), levels->begin(), levels->end());
  } else if (type == SQLITE_NULL) {
    // Its predecessor's one jump. The trusted date moves on while it is in
    // doubt and may pass its first sighting; it holds while the clock read
    // past both.
    auto seen = date_col(*st, 1);
    auto last = date_col(*st, 2);
    if (seen && last && *seen > 0 && *seen <= *last && *trusted < *last) {
      auto held = st->col_integer(3);
      if (!held || *held < 0 || *held > kLatestCalendarUnixSecs) held = 0;
      // It cannot have run longer than its own dates span.
      held = std::min(*held, *last - *seen);
      s.ran = std::max(s.ran, *held);
      // Only a plain 0 says it was met at a boot: anything else (an older
      // version's row, a stored oddity) is doubted the longer way.
      const bool stepped = st->col_integer(6) != std::optional<int64_t>(0);
      s.levels.push_back(Level{.amount = *last - *trusted,
                               .counted = *held,
                               .since = s.ran,
                               .kind = stepped ? Kind::Set : Kind::Boot,
                               .state = State::Doubted});
      s.levels.front().since = s.ran;
    }
  } else {
    return std::optional(nonsense_levels(s));
  }
  return std::optional(s);
}

// The newest row of what retention prunes: where a file without a kept date
// (one an older version wrote) last saw the clock. Nothing for no rows.
Result<std::optional<int64_t>> newest_row(Db& db) {
  auto st = db.prepare(
      "SELECT MAX(t) FROM (SELECT MAX(recorded_at) AS t FROM usage_events "
      "UNION ALL SELECT MAX(recorded_at) FROM ping_samples "
      "UNION ALL SELECT MAX(recorded_at) FROM throughput_samples);");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  auto t = st->col_opt_int64(0);
  if (t) t = std::clamp<int64_t>(*t, 0, kLatestCalendarUnixSecs);
  return t;
}

Status write_state(Db& db, const Ledger& s) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO retention_clock (id, trusted_at, jump_seen_at, jump_last_at, jump_held, boot_id, "
      "boot_at, jump_stepped, ceiling_at, ran_total, doubts, ceiling_since) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);");
  if (!st) return fail(st.error());
  // For an older version: one jump at the wall clock, nothing run under it
  // yet and doubted the longer way, so it believes no more than this one;
  // and no date above the trusted one to return to.
  std::optional<int64_t> seen, last, held, boot_at, stepped;
  std::optional<std::string> boot_id;
  if (const int64_t doubted = s.sum(State::Doubted); doubted > 0) {
    seen = last = s.trusted + doubted;
    held = 0;
    stepped = 1;
  }
  if (s.boot) {
    boot_id = s.boot->id;
    boot_at = s.boot->secs;
  }
  st->bind_all(s.trusted, seen, last, held, boot_id, boot_at, stepped, s.behind() ? s.proven : s.trusted, s.ran,
               format_levels(s), s.behind() ? std::optional(s.behind_since) : std::nullopt);
  return st->run();
}

std::string utc_minute(int64_t unix) {
  return date::format("%Y-%m-%d %H:%M UTC", date::sys_seconds{std::chrono::seconds(unix)});
}

std::string how_far(int64_t seconds) {
  if (seconds >= 2 * 86400) return fmt::format("{} days", seconds / 86400);
  if (seconds >= 2 * 3600) return fmt::format("{} hours", seconds / 3600);
  return fmt::format("{} minutes", std::max<int64_t>(seconds, 0) / 60);
}

// The level of `state` (and `kind`, when given) first seen last, if any.
Level* newest(Ledger& s, State state, std::optional<Kind> kind = std::nullopt) {
  Level* found = nullptr;
  for (Level& l : s.levels) {
    if (l.state != state || (kind && l.kind != *kind) || l.amount == 0) continue;
    if (!found || l.seen(s.ran) >= found->seen(s.ran)) found = &l;
  }
  return found;
}

// Adds a doubt seen now. One of the same kind first seen within the same
// slot of running shares its count, the later one: it waits its whole count
// at most a slot longer, and the list stays short.
void add_doubt(Ledger& s, int64_t amount, Kind kind) {
  const int64_t slot = kind == Kind::Boot ? kRetentionBootSlotSeconds : kRetentionStepSlotSeconds;
  if (Level* l = newest(s, State::Doubted, kind); l && l->seen(s.ran) / slot == s.ran / slot) {
    l->amount += amount;
    l->counted = 0;
    l->since = s.ran;
    return;
  }
  s.levels.push_back(Level{.amount = amount, .counted = 0, .since = s.ran, .kind = kind, .state = State::Doubted});
}

// The clock put back by `back` from where it would read: settings first,
// then advances met late into a boot, then those met at a boot, then what
// is believed without proof, each the newest first; the rest falls behind
// the date proven. What is taken back keeps its count, standing still. A
// setting cut into by much starts its count over. True when a setting was
// cut so.
bool put_back(Ledger& s, int64_t back) {
  const int64_t whole = back;
  bool restarted = false;
  std::vector<Level> taken;
  const auto take = [&](Level& l) {
    const int64_t piece = std::min(back, l.amount);
    taken.push_back(
        Level{.amount = piece, .counted = l.count(s.ran), .since = s.ran, .kind = l.kind, .state = State::TakenBack});
    if (l.kind == Kind::Set && l.state == State::Doubted && piece < l.amount &&
        whole * kRetentionSmallSettingShare > l.amount) {
      l.counted = 0;
      l.since = s.ran;
      restarted = true;
    }
    if (l.state == State::Believed) s.trusted -= piece;
    l.amount -= piece;
    back -= piece;
  };
  for (Kind kind : {Kind::Set, Kind::Late, Kind::Boot})
    while (back > 0)
      if (Level* l = newest(s, State::Doubted, kind))
        take(*l);
      else
        break;
  while (back > 0)
    if (Level* l = newest(s, State::Believed))
      take(*l);
    else
      break;
  std::erase_if(s.levels, [](const Level& l) { return l.amount == 0; });
  s.levels.insert(s.levels.end(), taken.begin(), taken.end());
  s.trusted = std::max<int64_t>(s.trusted - back, 0);
  return restarted;
}

// The clock ahead by `ahead` of where it would read: a return up to the date
// proven is believed at once; then what was taken back comes back doubted,
// the latest taken first, with the count it had; the rest is a new doubt of
// `kind`. True when more is doubted.
bool go_ahead(Ledger& s, int64_t ahead, Kind kind) {
  if (s.behind()) {
    const int64_t r = std::min(ahead, s.proven - s.trusted);
    s.trusted += r;
    ahead -= r;
  }
  bool more = false;
  while (ahead > 0) {
    auto it =
        std::find_if(s.levels.rbegin(), s.levels.rend(), [](const Level& l) { return l.state == State::TakenBack; });
    if (it == s.levels.rend()) break;
    const int64_t piece = std::min(ahead, it->amount);
    Level back{.amount = piece, .counted = it->counted, .since = s.ran, .kind = it->kind, .state = State::Doubted};
    it->amount -= piece;
    ahead -= piece;
    if (it->amount == 0) s.levels.erase(std::next(it).base());
    s.levels.push_back(back);
    more = true;
  }
  if (ahead > kRetentionClockSlackSeconds) {
    add_doubt(s, ahead, kind);
    more = true;
  } else {
    // Within the slack: drift, believed with the date proven.
    s.trusted += ahead;
    if (!s.behind() || s.trusted > s.proven) s.proven = s.trusted - s.sum(State::Believed);
  }
  return more;
}

// Two of one state and kind made one, the later count: the two first seen
// last. False when no two share a state and a kind.
bool merge_latest(Ledger& s) {
  for (State state : {State::Doubted, State::Believed})
    for (Kind kind : {Kind::Set, Kind::Late, Kind::Boot}) {
      Level* b = newest(s, state, kind);
      Level* a = nullptr;
      for (Level& l : s.levels)
        if (b && &l != b && l.state == state && l.kind == kind && (!a || l.seen(s.ran) > a->seen(s.ran))) a = &l;
      if (!a) continue;
      b->amount += a->amount;
      a->amount = 0;
      std::erase_if(s.levels, [](const Level& l) { return l.amount == 0; });
      return true;
    }
  return false;
}

// A list past its size (settings all day long) is made shorter the safe
// way: what was taken back longest ago is forgotten first, then counts are
// made one, the later count.
void shorten(Ledger& s) {
  while (s.levels.size() > kRetentionMaxDoubts) {
    auto taken = std::ranges::min_element(
        s.levels, {}, [](const Level& l) { return l.state == State::TakenBack ? l.since : INT64_MAX; });
    if (taken->state == State::TakenBack)
      s.levels.erase(taken);
    else if (!merge_latest(s))
      return;
  }
}

}  // namespace

Status ensure_retention_clock_table(Db& db) {
  if (auto st = db.exec(kRetentionClockSql); !st) return st;
  auto cols = db.prepare("SELECT name FROM pragma_table_info('retention_clock');");
  if (!cols) return fail(cols.error());
  std::vector<std::string> have;
  for (;;) {
    auto row = cols->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    have.push_back(cols->col_text(0));
  }
  *cols = Stmt();
  for (const char* added : {"jump_held INTEGER", "boot_id TEXT", "boot_at INTEGER", "jump_stepped INTEGER",
                            "ceiling_at INTEGER", "ran_total INTEGER", "doubts TEXT", "ceiling_since INTEGER"}) {
    const std::string_view name = std::string_view(added).substr(0, std::string_view(added).find(' '));
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    if (auto st = db.exec(fmt::format("ALTER TABLE retention_clock ADD COLUMN {};", added)); !st) return st;
  }
  return {};
}

std::vector<RetentionClockEvent> RetentionPass::events() const {
  std::vector<RetentionClockEvent> out;
  out.reserve(notes.size());
  for (const RetentionClockNote& n : notes) out.push_back(n.event);
  return out;
}

Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day) {
  auto read_now = clock.calendar_unix_secs();
  if (!read_now) return fail(read_now.error());
  const int64_t now = *read_now;
  if (auto st = ensure_retention_clock_table(db); !st) return fail(st.error());
  auto kept = read_state(db);
  if (!kept) return fail(kept.error());
  Ledger state;
  if (*kept) {
    state = **kept;
  } else {
    auto newest = newest_row(db);
    if (!newest) return fail(newest.error());
    state.trusted = newest->value_or(now);
    state.levels.push_back(unproven(state.trusted, 0));
  }

  // What surely ran since the latest pass: within one boot the boot clock's
  // advance; after an earlier boot at least this boot's own time. Without
  // the latest pass's boot (an older file, a value no boot gives) nothing
  // is known to have run, and a date ahead may be a step within this boot.
  const std::optional<BootReading> boot = clock.boot();
  const bool same_boot = boot && state.boot && boot->id == state.boot->id && boot->secs >= state.boot->secs;
  const bool other_boot = boot && state.boot && boot->id != state.boot->id;
  const int64_t ran = same_boot ? boot->secs - state.boot->secs : other_boot ? boot->secs : 0;
  // An advance seen within a boot was set while it ran. Only one met at a
  // boot's timely first pass may be a power-off's; one a late first pass
  // meets, or without a known boot, may be either.
  const Kind kind = same_boot                                               ? Kind::Set
                    : other_boot && boot->secs <= kRetentionBootPassSeconds ? Kind::Boot
                                                                            : Kind::Late;

  RetentionPass pass{.now = now, .trusted_before = state.trusted};
  Ledger next = std::move(state);
  next.boot = boot;
  next.ran = std::min(next.ran + ran, kLatestCalendarUnixSecs);
  next.trusted = std::min(next.trusted + ran, kLatestCalendarUnixSecs);
  next.proven = std::min(next.proven + ran, kLatestCalendarUnixSecs);
  // A boot not known to be this one's may hide a step.
  if (!same_boot && !other_boot)
    for (Level& l : next.levels)
      if (l.kind == Kind::Boot) l.kind = Kind::Late;
  // A put-back that stood long enough is believed.
  std::erase_if(next.levels, [&](const Level& l) {
    return l.state == State::TakenBack && next.ran - l.since >= kRetentionPutBackKeepSeconds;
  });
  // So is a clock that stood behind the date proven as long: that date was
  // believed on counts that ran under it, none of them a later date's own,
  // so a return up to it is doubted like any advance.
  if (next.behind() && next.ran - next.behind_since >= kRetentionPutBackKeepSeconds) next.proven = next.trusted;
  const bool was_behind = next.behind();
  const int64_t doubted = next.sum(State::Doubted);
  // Where the wall clock would read had it run with the boot clock.
  const int64_t expected = std::min(next.trusted + doubted, kLatestCalendarUnixSecs);

  bool deferred = false;
  if (clock.synchronized()) {
    // Worth a line when it was in doubt, or is a day past what ran.
    if (doubted > 0 || now - next.trusted > kRetentionJumpConfirmSeconds)
      pass.notes.push_back({RetentionClockEvent::ConfirmedSynchronized, now - pass.trusted_before});
    // Believed, and still counting: the kernel's word is no proof that a
    // later put-back is wrong.
    std::erase_if(next.levels, [](const Level& l) { return l.state == State::TakenBack; });
    for (Level& l : next.levels) l.state = State::Believed;
    if (now < next.proven) {
      next.levels.clear();
      next.proven = now;
    } else if (const int64_t have = next.proven + next.sum(State::Believed); now > have) {
      next.levels.push_back(
          Level{.amount = now - have, .counted = 0, .since = next.ran, .kind = kind, .state = State::Believed});
    } else {
      for (int64_t over = have - now; over > 0;) {
        Level* l = newest(next, State::Believed);
        const int64_t piece = std::min(over, l->amount);
        l->amount -= piece;
        over -= piece;
      }
      std::erase_if(next.levels, [](const Level& l) { return l.amount == 0; });
    }
    next.trusted = now;
  } else if (now > expected + kRetentionClockSlackSeconds) {
    deferred = go_ahead(next, now - expected, kind);
  } else if (now < expected - kRetentionClockSlackSeconds) {
    deferred = put_back(next, expected - now);
    if (doubted > 0 && next.sum(State::Doubted) == 0) pass.notes.push_back({RetentionClockEvent::JumpCancelled});
  } else {
    // Drift within the slack is believed.
    const int64_t drift = now - expected;
    next.trusted = std::max<int64_t>(next.trusted + drift, 0);
    if (!was_behind || next.trusted > next.proven) next.proven = next.trusted - next.sum(State::Believed);
  }

  // What has run long enough under it is proven.
  int64_t held_confirmed = 0, step_confirmed = 0;
  std::erase_if(next.levels, [&](const Level& l) {
    if (l.state == State::TakenBack || l.count(next.ran) < l.needed()) return false;
    if (l.state == State::Doubted) {
      (l.kind == Kind::Boot ? held_confirmed : step_confirmed) += l.amount;
      next.trusted += l.amount;
    }
    next.proven += l.amount;
    return true;
  });
  next.trusted = std::clamp<int64_t>(next.trusted, 0, kLatestCalendarUnixSecs);
  next.proven = std::clamp<int64_t>(next.proven, 0, kLatestCalendarUnixSecs);
  if (next.behind() && !was_behind) next.behind_since = next.ran;
  if (deferred && next.sum(State::Doubted) > 0)
    pass.notes.push_back({RetentionClockEvent::JumpDeferred, now - next.trusted});
  if (held_confirmed > 0) pass.notes.push_back({RetentionClockEvent::ConfirmedHeld, held_confirmed});
  if (step_confirmed > 0) pass.notes.push_back({RetentionClockEvent::ConfirmedStepHeld, step_confirmed});
  shorten(next);

  if (auto st = write_state(db, next); !st) return fail(st.error());
  pass.trusted_at = next.trusted;
  pass.cutoff = retention_cutoff(next.trusted, cycle_day, local_zone());
  return pass;
}

std::vector<std::string> retention_clock_log_lines(const RetentionPass& pass) {
  std::vector<std::string> lines;
  for (const RetentionClockNote& n : pass.notes) {
    switch (n.event) {
      case RetentionClockEvent::JumpDeferred:
        lines.push_back(fmt::format(
            "[RETENTION] The clock reads {} past the last trusted date ({}), further than the time that ran; rows "
            "are kept by that date until the new one is confirmed.",
            how_far(n.seconds), utc_minute(pass.trusted_at)));
        break;
      case RetentionClockEvent::ConfirmedSynchronized:
        lines.push_back(fmt::format(
            "[RETENTION] The clock's date, {} past the last trusted date, is confirmed: the kernel reports it "
            "synchronized.",
            how_far(n.seconds)));
        break;
      case RetentionClockEvent::ConfirmedHeld:
        lines.push_back(fmt::format(
            "[RETENTION] The clock's date, {} past the last trusted date, is confirmed: it ran a day since a boot.",
            how_far(n.seconds)));
        break;
      case RetentionClockEvent::ConfirmedStepHeld:
        lines.push_back(fmt::format(
            "[RETENTION] The clock's date, {} past the last trusted date, is confirmed: it ran {} since it was set.",
            how_far(n.seconds), how_far(kRetentionStepConfirmSeconds)));
        break;
      case RetentionClockEvent::JumpCancelled:
        lines.push_back("[RETENTION] The clock was put back; the deferred pruning is cancelled.");
        break;
    }
  }
  return lines;
}

std::vector<std::string> retention_done_lines(const RetentionPass& pass, int64_t deleted, RetentionReporter who) {
  if (pass.deferred())
    return {fmt::format(
        "[RETENTION] Pruning by the clock's date is deferred until it is confirmed; by the last trusted date ({}) "
        "{} rows recorded before {} were deleted.",
        utc_minute(pass.trusted_at), deleted, utc_minute(pass.cutoff))};
  return {who == RetentionReporter::Loop ? "[RETENTION] Pruned SQLite records older than 14 days."
                                         : "[RETENTION] Pruned SQLite records older than 14 days successfully.",
          fmt::format("[RETENTION] {} rows recorded before {} were deleted.", deleted, utc_minute(pass.cutoff))};
}

}  // namespace brolt
