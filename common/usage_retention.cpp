#include "common/usage_retention.h"

#include <algorithm>
#include <charconv>

#include <date/date.h>
#include <fmt/format.h>

#include "common/billing_cycle.h"

namespace brolt {
namespace {

// An advance of the clock beyond the time that ran, not believed yet.
struct Doubt {
  int64_t amount = 0;    // seconds ahead
  int64_t seen_run = 0;  // the running count when it was seen
  // Set while the machine ran (a step within a boot, or an advance first
  // seen after the boot had run without a pass), rather than met at a boot.
  bool stepped = true;
  int64_t needed() const { return stepped ? kRetentionStepConfirmSeconds : kRetentionJumpConfirmSeconds; }
};

int64_t sum_of(const std::vector<Doubt>& doubts) {
  int64_t sum = 0;
  for (const Doubt& d : doubts) sum += d.amount;
  return sum;
}

struct ClockState {
  int64_t trusted_at = 0;
  // The latest date believed, moved on by the time that ran since: a clock
  // put back and then forward again returns to a date already believed.
  int64_t ceiling = 0;
  // Boot-clock seconds the passes saw run, summed over boots: what each
  // doubt's count is measured on.
  int64_t ran = 0;
  std::vector<Doubt> doubts;        // oldest first
  std::optional<BootReading> boot;  // at the latest pass
  int64_t in_doubt() const { return sum_of(doubts); }
  // The wall clock at the latest pass: the trusted date and what is in doubt.
  int64_t last_wall() const { return trusted_at + in_doubt(); }
};

// Anyone in the users' group can write usage.db: a kept value of another
// type, or outside the dates the clock can read, is no value at all.
std::optional<int64_t> date_col(const Stmt& st, int i) {
  auto v = st.col_integer(i);
  if (v && (*v < 0 || *v > kLatestCalendarUnixSecs)) return std::nullopt;
  return v;
}

// "amount,seen_run,s|b;..." oldest first; none for text that is not that.
constexpr int kMaxDoubtsText = 64 * kRetentionMaxDoubts;
std::optional<std::vector<Doubt>> parse_doubts(std::string_view text, int64_t ran) {
  std::vector<Doubt> out;
  int64_t sum = 0;
  while (!text.empty()) {
    if (out.size() >= kRetentionMaxDoubts) return std::nullopt;
    const size_t end = std::min(text.find(';'), text.size());
    std::string_view item = text.substr(0, end);
    text.remove_prefix(end == text.size() ? end : end + 1);
    Doubt d;
    const char* p = item.data();
    const char* last = item.data() + item.size();
    auto r = std::from_chars(p, last, d.amount);
    if (r.ec != std::errc{} || r.ptr == last || *r.ptr != ',') return std::nullopt;
    r = std::from_chars(r.ptr + 1, last, d.seen_run);
    if (r.ec != std::errc{} || last - r.ptr != 2 || r.ptr[0] != ',' || (r.ptr[1] != 's' && r.ptr[1] != 'b'))
      return std::nullopt;
    d.stepped = r.ptr[1] == 's';
    if (d.amount <= 0 || d.amount > kLatestCalendarUnixSecs || d.seen_run < 0) return std::nullopt;
    sum += d.amount;
    if (sum > kLatestCalendarUnixSecs) return std::nullopt;
    // A count ahead of the running total has run nothing yet.
    d.seen_run = std::min(d.seen_run, ran);
    out.push_back(d);
  }
  return out;
}

std::string format_doubts(const std::vector<Doubt>& doubts) {
  std::string out;
  for (const Doubt& d : doubts)
    out += fmt::format("{}{},{},{}", out.empty() ? "" : ";", d.amount, d.seen_run, d.stepped ? 's' : 'b');
  return out;
}

Result<std::optional<ClockState>> read_state(Db& db) {
  auto st = db.prepare(
      "SELECT trusted_at, jump_seen_at, jump_last_at, jump_held, boot_id, boot_at, jump_stepped, ceiling_at, "
      "ran_total, doubts FROM retention_clock WHERE id = 1;");
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ClockState>();
  auto trusted = date_col(*st, 0);
  if (!trusted) return std::optional<ClockState>();
  ClockState state{*trusted};
  auto ran = st->col_integer(8);
  state.ran = ran && *ran >= 0 && *ran <= kLatestCalendarUnixSecs ? *ran : 0;
  if (sqlite3_column_type(st->raw(), 9) == SQLITE_TEXT) {
    // This version's list; one that cannot be read doubts the whole advance.
    auto doubts =
        sqlite3_column_bytes(st->raw(), 9) <= kMaxDoubtsText ? parse_doubts(st->col_text(9), state.ran) : std::nullopt;
    if (doubts && *trusted + sum_of(*doubts) <= kLatestCalendarUnixSecs) state.doubts = std::move(*doubts);
  } else if (sqlite3_column_type(st->raw(), 9) == SQLITE_NULL) {
    // An older version's one jump. The trusted date moves on while it is in
    // doubt and may pass its first sighting; it holds while the clock read
    // past both.
    auto seen = date_col(*st, 1);
    auto last = date_col(*st, 2);
    if (seen && last && *seen > 0 && *seen <= *last && *trusted < *last) {
      auto held = st->col_integer(3);
      if (!held || *held < 0 || *held > kLatestCalendarUnixSecs) held = 0;
      // It cannot have run longer than its own dates span.
      held = std::min(*held, *last - *seen);
      state.ran = std::max(state.ran, *held);
      // Only a plain 0 says it was met at a boot: anything else (an older
      // version's row, a stored oddity) is doubted the longer way.
      const bool stepped = st->col_integer(6) != std::optional<int64_t>(0);
      state.doubts.push_back(Doubt{*last - *trusted, state.ran - *held, stepped});
    }
  }
  auto ceiling = date_col(*st, 7);
  state.ceiling = ceiling && *ceiling > state.trusted_at ? *ceiling : state.trusted_at;
  auto id = sqlite3_column_type(st->raw(), 4) == SQLITE_TEXT ? st->col_opt_text(4) : std::nullopt;
  auto at = st->col_integer(5);
  if (id && !id->empty() && id->size() <= 64 && at && *at >= 0) state.boot = BootReading{*id, *at};
  return std::optional(state);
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

Status write_state(Db& db, const ClockState& s) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO retention_clock (id, trusted_at, jump_seen_at, jump_last_at, jump_held, boot_id, "
      "boot_at, jump_stepped, ceiling_at, ran_total, doubts) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);");
  if (!st) return fail(st.error());
  // For an older version: one jump at the wall clock, nothing run under it
  // yet and doubted the longer way, so it believes no more than this one.
  std::optional<int64_t> seen, last, held, boot_at, stepped;
  std::optional<std::string> boot_id;
  if (!s.doubts.empty()) {
    seen = last = s.last_wall();
    held = 0;
    stepped = 1;
  }
  if (s.boot) {
    boot_id = s.boot->id;
    boot_at = s.boot->secs;
  }
  st->bind_all(s.trusted_at, seen, last, held, boot_id, boot_at, stepped, s.ceiling, s.ran, format_doubts(s.doubts));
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
                            "ceiling_at INTEGER", "ran_total INTEGER", "doubts TEXT"}) {
    const std::string_view name = std::string_view(added).substr(0, std::string_view(added).find(' '));
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    if (auto st = db.exec(fmt::format("ALTER TABLE retention_clock ADD COLUMN {};", added)); !st) return st;
  }
  return {};
}

int64_t retention_cutoff(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone) {
  now_unix = std::max<int64_t>(now_unix, 0);
  const int64_t current_start = billing_cycle_bounds(now_unix, cycle_day, zone).start.unix;
  const int64_t previous_start = billing_cycle_bounds(current_start - 1, cycle_day, zone).start.unix;
  return std::min(now_unix - kRetentionSeconds, previous_start);
}

std::vector<RetentionClockEvent> RetentionPass::events() const {
  std::vector<RetentionClockEvent> out;
  out.reserve(notes.size());
  for (const RetentionClockNote& n : notes) out.push_back(n.event);
  return out;
}

namespace {

// Adds an advance seen at running count `ran`: a power-off joins the count
// of the one before it, if any; one set while running shares the newest
// such count when both were seen within one kRetentionStepSlotSeconds span,
// taking the later sighting.
void add_doubt(std::vector<Doubt>& doubts, Doubt d) {
  for (Doubt& e : doubts) {
    if (!d.stepped && !e.stepped) {
      e.amount += d.amount;
      return;
    }
  }
  if (d.stepped && !doubts.empty()) {
    Doubt& newest = doubts.back();
    if (newest.stepped && newest.seen_run / kRetentionStepSlotSeconds == d.seen_run / kRetentionStepSlotSeconds) {
      newest.amount += d.amount;
      newest.seen_run = std::max(newest.seen_run, d.seen_run);
      return;
    }
  }
  doubts.push_back(d);
}

// Takes back `seconds` of the newest doubts first (the clock put back).
void take_back(std::vector<Doubt>& doubts, int64_t seconds) {
  while (seconds > 0 && !doubts.empty()) {
    Doubt& newest = doubts.back();
    const int64_t taken = std::min(newest.amount, seconds);
    newest.amount -= taken;
    seconds -= taken;
    if (newest.amount == 0) doubts.pop_back();
  }
}

}  // namespace

Result<RetentionPass> record_retention_pass(Db& db, Clock& clock, uint32_t cycle_day) {
  auto read_now = clock.calendar_unix_secs();
  if (!read_now) return fail(read_now.error());
  const int64_t now = *read_now;
  if (auto st = ensure_retention_clock_table(db); !st) return fail(st.error());
  auto kept = read_state(db);
  if (!kept) return fail(kept.error());
  ClockState state;
  if (*kept) {
    state = **kept;
  } else {
    auto newest = newest_row(db);
    if (!newest) return fail(newest.error());
    state.trusted_at = state.ceiling = newest->value_or(now);
  }

  // What surely ran since the latest pass: within one boot the boot clock's
  // advance; after an earlier boot at least this boot's own time. Without
  // the latest pass's boot (an older file, a value no boot gives) nothing
  // is known to have run, and a date ahead may be a step within this boot.
  const std::optional<BootReading> boot = clock.boot();
  const bool same_boot = boot && state.boot && boot->id == state.boot->id && boot->secs >= state.boot->secs;
  const bool other_boot = boot && state.boot && boot->id != state.boot->id;
  const bool known = same_boot || other_boot;
  const int64_t ran = same_boot ? boot->secs - state.boot->secs : other_boot ? boot->secs : 0;
  // An advance seen within a boot was set while it ran; so may one be that a
  // boot's first pass meets late (the service not running at boot), or
  // without a known boot. Only one met at a boot's timely first pass may be
  // a power-off's.
  const bool stepped = !other_boot || boot->secs > kRetentionBootPassSeconds;

  RetentionPass pass{.now = now, .trusted_before = state.trusted_at};
  ClockState next = state;
  next.boot = boot;
  next.ran = std::min(state.ran + ran, kLatestCalendarUnixSecs);
  const int64_t bound = std::min(state.trusted_at + ran, kLatestCalendarUnixSecs);
  const int64_t ceiling = std::min(state.ceiling + ran, kLatestCalendarUnixSecs);
  // Where the wall clock would read had it run with the boot clock.
  const int64_t expected = std::min(state.last_wall() + ran, kLatestCalendarUnixSecs);
  // A boot not known to be this one's may hide a step.
  if (!known)
    for (Doubt& d : next.doubts) d.stepped = true;

  if (clock.synchronized()) {
    // Worth a line when it was in doubt, or is a day past what ran.
    if (!state.doubts.empty() || now - bound > kRetentionJumpConfirmSeconds)
      pass.notes.push_back({RetentionClockEvent::ConfirmedSynchronized, now - state.trusted_at});
    next.doubts.clear();
  } else if (now <= bound + kRetentionClockSlackSeconds) {
    // Behind, or no further on than the time that ran.
    if (!state.doubts.empty()) pass.notes.push_back({RetentionClockEvent::JumpCancelled});
    next.doubts.clear();
  } else if (now > expected + kRetentionClockSlackSeconds) {
    // Ahead of the time that ran. Up to the latest date believed it is a
    // return there; beyond it a doubt of its own.
    const int64_t ahead = now - std::max(expected, ceiling);
    if (ahead > kRetentionClockSlackSeconds) {
      add_doubt(next.doubts, Doubt{ahead, next.ran, stepped});
      pass.notes.push_back({RetentionClockEvent::JumpDeferred, now - state.trusted_at});
    }
  } else if (now < expected - kRetentionClockSlackSeconds) {
    // Put back, but still ahead of the trusted date: the newest doubts are
    // taken back. By more than a small share of the doubt it is a setting
    // of its own, and what stays ahead is counted from here.
    const int64_t back = expected - now;
    if (back * kRetentionSmallSettingShare <= sum_of(next.doubts)) {
      take_back(next.doubts, back);
    } else {
      const int64_t left = now - bound;
      next.doubts.clear();
      next.doubts.push_back(Doubt{left, next.ran, true});
      pass.notes.push_back({RetentionClockEvent::JumpDeferred, now - state.trusted_at});
    }
  }

  // What has run long enough under it is believed.
  int64_t held_confirmed = 0, step_confirmed = 0;
  std::erase_if(next.doubts, [&](const Doubt& d) {
    if (next.ran - d.seen_run < d.needed()) return false;
    (d.stepped ? step_confirmed : held_confirmed) += d.amount;
    return true;
  });
  if (held_confirmed > 0) pass.notes.push_back({RetentionClockEvent::ConfirmedHeld, held_confirmed});
  if (step_confirmed > 0) pass.notes.push_back({RetentionClockEvent::ConfirmedStepHeld, step_confirmed});

  // The clock less what is still in doubt; the drift within the slack is
  // believed with it.
  next.trusted_at = std::clamp<int64_t>(now - sum_of(next.doubts), 0, kLatestCalendarUnixSecs);
  next.ceiling = std::max(ceiling, next.trusted_at);
  if (auto st = write_state(db, next); !st) return fail(st.error());
  pass.trusted_at = next.trusted_at;
  pass.cutoff = retention_cutoff(next.trusted_at, cycle_day, local_zone());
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
            how_far(n.seconds), utc_minute(pass.trusted_before)));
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

void start_usage_log_over(Db& db, int busy_ms) {
  (void)db.busy_timeout(0);
  if (auto tx = Transaction::begin(db, true)) {
    auto version = db.query_int64("PRAGMA user_version;");
    if (version && db.exec(fmt::format("PRAGMA user_version = {};", *version))) (void)tx->commit();
  }
  (void)db.busy_timeout(busy_ms);
}

Result<int64_t> prune_before(Db& db, int64_t cutoff) {
  RetentionRun run(cutoff);
  for (;;) {
    auto more = run.step(db, kRetentionBatchRows);
    if (!more) return fail(more.error());
    if (!*more) return run.deleted();
  }
}

namespace {

// The chunk of usage rows, the same in each statement of a chunk (no other
// writer comes between them): the oldest first, through the time index.
#define BROLT_USAGE_CHUNK "SELECT id FROM usage_events WHERE recorded_at < ?1 ORDER BY recorded_at, id LIMIT ?2"

// Counted into pruned_usage, pruned_usage_days and pruned_usage_hours before
// they go: the chunk's rows are read once, summed per hour and program into
// the connection's own retention_chunk, and the three tables take their sums
// from there. Float sums (TOTAL), capped, cannot fail on a hostile row's huge
// figure, which would stop every later retention. A time that is no integer
// is taken as its integer part; a name that is no text counts in no period,
// as readers skip it.
#define BROLT_CAPPED(x) "CAST(MIN(TOTAL(" x "), 9.2e18) AS INTEGER)"
#define BROLT_ADD_TO_KEPT                                                         \
  "bytes_sent = CAST(MIN(bytes_sent + excluded.bytes_sent, 9.2e18) AS INTEGER), " \
  "bytes_received = CAST(MIN(bytes_received + excluded.bytes_received, 9.2e18) AS INTEGER)"
constexpr const char* kUsageChunkSteps[] = {
    "DELETE FROM temp.retention_chunk;",
    "INSERT INTO temp.retention_chunk (hour, process_name, bytes_sent, bytes_received, last_at) "
    "SELECT t / 3600 - (t % 3600 < 0), process_name, TOTAL(MAX(bytes_sent, 0)), TOTAL(MAX(bytes_received, 0)), "
    "MAX(t) FROM (SELECT CAST(recorded_at AS INTEGER) AS t, process_name, bytes_sent, bytes_received "
    "FROM usage_events WHERE id IN (" BROLT_USAGE_CHUNK ")) GROUP BY 1, process_name;",
    "INSERT INTO pruned_usage (process_name, bytes_sent, bytes_received) "
    "SELECT process_name, " BROLT_CAPPED("bytes_sent") ", " BROLT_CAPPED("bytes_received") " "
    "FROM temp.retention_chunk WHERE true GROUP BY process_name "
    "ON CONFLICT (process_name) DO UPDATE SET " BROLT_ADD_TO_KEPT ";",
    "INSERT INTO pruned_usage_days (day, process_name, bytes_sent, bytes_received, last_at) "
    "SELECT hour / 24 - (hour % 24 < 0) AS d, process_name, " BROLT_CAPPED("bytes_sent") ", " BROLT_CAPPED(
        "bytes_received") ", MAX(last_at) "
    "FROM temp.retention_chunk WHERE typeof(process_name) = 'text' GROUP BY d, process_name "
    "ON CONFLICT (day, process_name) DO UPDATE SET " BROLT_ADD_TO_KEPT ", last_at = MAX(last_at, excluded.last_at);",
    "INSERT INTO pruned_usage_hours (hour, process_name, bytes_sent, bytes_received, last_at) "
    "SELECT hour, process_name, " BROLT_CAPPED("bytes_sent") ", " BROLT_CAPPED("bytes_received") ", MAX(last_at) "
    "FROM temp.retention_chunk WHERE typeof(process_name) = 'text' GROUP BY hour, process_name "
    "ON CONFLICT (hour, process_name) DO UPDATE SET " BROLT_ADD_TO_KEPT ", last_at = MAX(last_at, excluded.last_at);",
    "DELETE FROM usage_events WHERE id IN (" BROLT_USAGE_CHUNK ");",
};

#undef BROLT_ADD_TO_KEPT
#undef BROLT_CAPPED
#undef BROLT_USAGE_CHUNK

// One table after another, the oldest rows first, through the time index,
// so what stays is always the newest part of each table.
constexpr const char* kOtherChunks[] = {
    "DELETE FROM ping_samples WHERE id IN "
    "(SELECT id FROM ping_samples WHERE recorded_at < ?1 ORDER BY recorded_at LIMIT ?2);",
    "DELETE FROM throughput_samples WHERE id IN "
    "(SELECT id FROM throughput_samples WHERE recorded_at < ?1 ORDER BY recorded_at LIMIT ?2);",
};
constexpr size_t kTables = 1 + std::size(kOtherChunks);

// Deletes at most `rows` of the oldest rows of table `table` before `cutoff`:
// how many went. Inside the caller's transaction.
Result<int64_t> delete_chunk(Db& db, size_t table, int64_t cutoff, int64_t rows) {
  auto run = [&](const char* sql) -> Status {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    st->bind_all(cutoff, rows);
    return st->run();
  };
  if (table == 0) {
    for (const char* sql : kUsageChunkSteps)
      if (auto st = run(sql); !st) return fail(st.error());
  } else if (auto st = run(kOtherChunks[table - 1]); !st) {
    return fail(st.error());
  }
  return db.changes();
}

}  // namespace

Result<bool> RetentionRun::step(Db& db, int64_t max_rows, std::optional<MonoTime> began) {
  if (table_ >= kTables) return false;
  // Our own transaction, or a savepoint in the caller's: a failure undoes
  // the whole step, so pruned_usage never counts a row still there.
  std::optional<Transaction> tx;
  const bool own = sqlite3_get_autocommit(db.raw()) != 0;
  if (own) {
    auto begun = Transaction::begin(db, /*immediate=*/true);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
    began = MonoClock::now();
  } else if (auto st = db.exec("SAVEPOINT retention_step;"); !st) {
    return fail(st.error());
  }
  const MonoTime since = began.value_or(MonoClock::now());
  auto undo = [&](const std::string& error) -> Result<bool> {
    if (!own) (void)db.exec("ROLLBACK TO retention_step; RELEASE retention_step;");
    return fail(error);  // tx rolls back as it goes
  };
  if (table_ == 0) {
    for (const char* sql : {kPrunedUsageSql, kPrunedUsageDaysSql, kPrunedUsageHoursSql, kRetentionChunkSql})
      if (auto st = db.exec(sql); !st) return undo(st.error());
  }
  // Hours no period reaches any more, once a run.
  if (table_ == 0 && !hours_trimmed_) {
    auto st = db.prepare("DELETE FROM pruned_usage_hours WHERE hour < ?1;");
    if (!st) return undo(st.error());
    const int64_t before = std::max(cutoff_, INT64_MIN + kPrunedHoursKeptSeconds) - kPrunedHoursKeptSeconds;
    st->bind(1, before / 3600 - (before % 3600 < 0));
    if (auto ran = st->run(); !ran) return undo(ran.error());
  }

  int64_t done = 0;
  bool table_done = false;
  MonoClock::duration slowest{};
  while (done < max_rows) {
    const MonoTime t0 = MonoClock::now();
    // At least one chunk, so every step makes headway; none that would end
    // past the batch's time, by the slowest one so far.
    if (done > 0 && t0 + slowest - since >= kRetentionBatchTime) break;
    const auto waited0 = thread_cpu_wait();
    const int64_t want = std::min(chunk_rows_, max_rows - done);
    auto n = delete_chunk(db, table_, cutoff_, want);
    if (!n) return undo(n.error());
    MonoClock::duration took = MonoClock::now() - t0;
    // What the chunk itself took, on the CPU or the disk: time spent waiting
    // for a CPU that other programs held says nothing of its size, and
    // halving for it would shrink the chunks to nothing on a busy machine.
    if (const auto waited1 = thread_cpu_wait(); waited0 && waited1)
      took -= std::clamp(std::chrono::duration_cast<MonoClock::duration>(*waited1 - *waited0),
                         MonoClock::duration::zero(), took);
    slowest = std::max(slowest, took);
    done += *n;
    if (*n < want) {
      table_done = true;
      break;
    }
    // Chunks of about kRetentionChunkTime: big ones on a fast machine (each
    // chunk adds its sums to every program's row), small ones on a slow one.
    if (took < kRetentionChunkTime / 2) chunk_rows_ = std::min(chunk_rows_ * 2, kRetentionBatchRows);
    if (took > kRetentionChunkTime * 2) chunk_rows_ = std::max(chunk_rows_ / 2, kRetentionMinChunkRows);
  }
  if (own) {
    if (auto st = tx->commit(); !st) return fail(st.error());
  } else if (auto st = db.exec("RELEASE retention_step;"); !st) {
    return undo(st.error());
  }
  deleted_ += done;
  hours_trimmed_ = true;
  if (table_done) table_++;
  return table_ < kTables;
}

}  // namespace brolt
