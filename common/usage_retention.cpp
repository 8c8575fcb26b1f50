#include "common/usage_retention.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/usage_counting.h"

namespace brolt {

int64_t retention_cutoff(int64_t now_unix, uint32_t cycle_day, const date::time_zone* zone) {
  now_unix = std::max<int64_t>(now_unix, 0);
  const int64_t current_start = billing_cycle_bounds(now_unix, cycle_day, zone).start.unix;
  const int64_t previous_start = billing_cycle_bounds(current_start - 1, cycle_day, zone).start.unix;
  return std::min(now_unix - kRetentionSeconds, previous_start);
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
};
constexpr const char* kUsageChunkDelete = "DELETE FROM usage_events WHERE id IN (" BROLT_USAGE_CHUNK ");";
constexpr const char* kAddChunkToPruned[] = {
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

// The chunk's sums added to the three tables, which are there.
Status add_chunk(Db& db) {
  for (const char* sql : kAddChunkToPruned) {
    auto st = db.prepare(sql);
    if (!st) return fail(st.error());
    if (auto ran = st->run(); !ran) return ran;
  }
  return {};
}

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
    if (auto st = add_chunk(db); !st) return fail(st.error());
    if (auto st = run(kUsageChunkDelete); !st) return fail(st.error());
  } else if (auto st = run(kOtherChunks[table - 1]); !st) {
    return fail(st.error());
  }
  return db.changes();
}

}  // namespace

Status add_chunk_to_pruned(Db& db) {
  for (const char* sql : {kPrunedUsageSql, kPrunedUsageDaysSql, kPrunedUsageHoursSql})
    if (auto st = db.exec(sql); !st) return st;
  return add_chunk(db);
}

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
    // While rows are carried in, every figure counts those of the file set
    // aside through its sums: one deleted into the retention tables too
    // would count twice.
    auto mark = read_usage_rows_mark(db);
    if (!mark) return undo(mark.error());
    if (mark->carried_below) table_ = 1;
  }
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
  // The roll-ups take the deleted rows off by this mark.
  if (table_ == 0 && done > 0)
    if (auto st = note_usage_rows_pruned(db); !st) return undo(st.error());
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
