#include "common/sqlite.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/usage_schema.h"

namespace brolt {

// What the program's stop and a connection's bound interrupt: one per open
// connection, known to the watchdog for as long as the connection is open.
struct DbWatch {
  sqlite3* db = nullptr;
  // When this connection's statements end (a StatementBound's), steady-clock
  // nanoseconds; kNever when none is set.
  std::atomic<int64_t> until{std::numeric_limits<int64_t>::max()};
  int busy_ms = 0;  // the busy timeout (Db::busy_timeout)
  // Calls into SQLite under way on the connection, and since when.
  std::atomic<int> calls{0};
  std::atomic<int64_t> call_since{0};
};

namespace {

using Steady = std::chrono::steady_clock;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
}

int64_t ns_after(std::chrono::milliseconds d) {
  const int64_t now = steady_ns(), span = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return span >= kNever - now ? kNever - 1 : now + std::max<int64_t>(span, 0);
}

// When every statement of the process ends: kNever while the program runs,
// the stop's own time from then on, a later one while the stop's last
// writes run. A call past it is overdue from then, not from its start.
std::atomic<int64_t> g_statements_until{kNever};
std::atomic<bool> g_stop_asked{false};

int64_t until_of(const DbWatch& w) {
  return std::min(w.until.load(std::memory_order_relaxed), g_statements_until.load(std::memory_order_relaxed));
}

bool past_end(const DbWatch& w) {
  const int64_t until = until_of(w);
  return until != kNever && steady_ns() >= until;
}

// Interrupts the statements of connections past their end from a thread of
// its own: a statement ends by itself (the progress handler) only between
// two steps of SQLite's program, and one step can run long (a check's walk
// over every page). A connection stays past its end until its bound goes;
// as SQLite forgets an interrupt delivered while nothing ran, it is
// interrupted again every kInterruptRepeat.
class Watchdog {
 public:
  // Never destroyed: connections still close while the program exits.
  static Watchdog& get() {
    static Watchdog* w = new Watchdog;
    return *w;
  }

  void add(DbWatch* w) {
    {
      std::lock_guard lock(mu_);
      watched_.push_back(w);
      if (g_statements_until.load() != kNever) start();
    }
    changed_.notify_all();
  }
  // Before its connection closes: nothing interrupts it afterwards.
  void remove(DbWatch* w) {
    std::lock_guard lock(mu_);
    std::erase(watched_, w);
  }
  // The longest a call under way has run past its connection's end.
  int64_t overdue_ns() {
    std::lock_guard lock(mu_);
    const int64_t now = steady_ns();
    int64_t most = 0;
    for (DbWatch* w : watched_) {
      const int64_t until = until_of(*w);
      if (until == kNever || until >= now || w->calls.load() == 0) continue;
      most = std::max(most, now - std::max(until, w->call_since.load()));
    }
    return most;
  }
  // Changes what a watched connection's end is, or the program's, and looks
  // again at once.
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
      if (!watched_.empty()) start();
    }
    changed_.notify_all();
  }

 private:
  // The thread, from the first end set while a connection is open.
  void start() {
    if (running_) return;
    running_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const int64_t now = steady_ns();
      int64_t next = kNever;
      for (DbWatch* w : watched_) {
        const int64_t until = until_of(*w);
        if (until == kNever) continue;
        if (until <= now) {
          sqlite3_interrupt(w->db);
          next = std::min(next, now + std::chrono::nanoseconds(kInterruptRepeat).count());
        } else {
          next = std::min(next, until);
        }
      }
      if (next == kNever)
        changed_.wait(lock);
      else
        changed_.wait_for(lock, std::chrono::nanoseconds(next - now));
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<DbWatch*> watched_;
  bool running_ = false;
};

// Called by SQLite every kProgressSteps steps of a statement's program: a
// nonzero answer ends it with SQLITE_INTERRUPT.
constexpr int kProgressSteps = 1000;
int progress(void* arg) { return past_end(*static_cast<DbWatch*>(arg)) ? 1 : 0; }

// SQLite's own busy timeout, with the same waits (sqliteDefaultBusyCallback),
// that gives up once the connection is past its end.
int busy_wait(void* arg, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kLast = static_cast<int>(std::size(kDelays)) - 1;
  const auto& w = *static_cast<DbWatch*>(arg);
  int delay = count <= kLast ? kDelays[count] : kDelays[kLast];
  const int prior = count <= kLast ? kTotals[count] : kTotals[kLast] + delay * (count - kLast);
  if (prior + delay > w.busy_ms) {
    delay = w.busy_ms - prior;
    if (delay <= 0) return 0;
  }
  if (past_end(w)) return 0;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(delay);
  if (const int64_t until = until_of(w); until != kNever)
    pause = std::min(pause, std::chrono::nanoseconds(until - steady_ns()));
  std::this_thread::sleep_for(pause);
  return past_end(w) ? 0 : 1;
}

}  // namespace

void stop_db_statements() {
  g_stop_asked.store(true);
  Watchdog::get().change([] {
    // Only the first stop's time: a second signal changes no bound.
    int64_t running = kNever;
    g_statements_until.compare_exchange_strong(running, steady_ns());
  });
}

void allow_db_statements_for(std::chrono::milliseconds bound) {
  if (!g_stop_asked.load()) return;
  Watchdog::get().change([&] { g_statements_until.store(ns_after(bound)); });
}

bool db_statements_stopped() { return g_stop_asked.load(); }

std::chrono::milliseconds db_overdue_call() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(Watchdog::get().overdue_ns()));
}

InCall::InCall(DbWatch* watch) : watch_(watch) {
  if (watch_ && watch_->calls.fetch_add(1) == 0) watch_->call_since.store(steady_ns());
}

InCall::~InCall() {
  if (watch_) watch_->calls.fetch_sub(1);
}

bool is_damage_code(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_TOOBIG || rc == SQLITE_IOERR_READ ||
         rc == SQLITE_IOERR_SHORT_READ;
}

void DbDamage::note(int rc, const char* msg, bool ours_too_long) {
  if ((rc & 0xff) == SQLITE_INTERRUPT) ++interrupts;
  if (seen || !is_damage_code(rc) || ((rc & 0xff) == SQLITE_TOOBIG && ours_too_long)) return;
  found(msg ? msg : sqlite3_errstr(rc));
}

void DbDamage::found(std::string msg) {
  if (seen) return;
  seen = true;
  message = std::move(msg);
  if (on_seen) on_seen();
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    damage_ = std::move(o.damage_);
    watch_ = std::move(o.watch_);
    bind_error_ = std::exchange(o.bind_error_, SQLITE_OK);
  }
  return *this;
}

Stmt& Stmt::bound(int rc) {
  // A parameter the statement does not have (SQLITE_RANGE) binds nothing and
  // loses nothing: callers bind one list to several statements.
  if ((rc == SQLITE_TOOBIG || rc == SQLITE_NOMEM) && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int idx, int64_t v) { return bound(sqlite3_bind_int64(s_, idx, v)); }

Stmt& Stmt::bind(int idx, double v) { return bound(sqlite3_bind_double(s_, idx, v)); }

Stmt& Stmt::bind(int idx, std::string_view v) {
  // A text past int's range cannot be told SQLite's length: refused as the
  // limit would refuse it.
  if (v.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return bound(SQLITE_TOOBIG);
  return bound(sqlite3_bind_text(s_, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
}

Stmt& Stmt::bind(int idx, std::nullptr_t) { return bound(sqlite3_bind_null(s_, idx)); }

Result<bool> Stmt::step() {
  // What could not be bound is never run with the parameter left empty.
  if (bind_error_ != SQLITE_OK) return fail(sqlite3_errstr(bind_error_));
  InCall call(watch_.get());
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(s_);
  const char* msg = sqlite3_errmsg(db);
  // The extended code tells a page the disk would not give back from other
  // I/O errors, whatever the connection's setting.
  if (damage_) damage_->note(sqlite3_extended_errcode(db), msg);
  return fail(msg);
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_error_ = SQLITE_OK;
}

std::string Stmt::col_text(int i) const {
  const unsigned char* t = sqlite3_column_text(s_, i);
  if (!t) return {};
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i)));
}

std::optional<int64_t> Stmt::col_opt_int64(int i) const {
  if (col_null(i)) return std::nullopt;
  return col_int64(i);
}

std::optional<int64_t> Stmt::col_integer(int i) const {
  if (sqlite3_column_type(s_, i) != SQLITE_INTEGER) return std::nullopt;
  return col_int64(i);
}

std::optional<double> Stmt::col_opt_double(int i) const {
  if (col_null(i)) return std::nullopt;
  return col_double(i);
}

std::optional<std::string> Stmt::col_opt_text(int i) const {
  if (col_null(i)) return std::nullopt;
  return col_text(i);
}

namespace {

// The last connection to close copies the write-ahead log into the file. Into
// a file found damaged it copies nothing: whoever moves the file aside, or
// looks at it, finds it and its log as they were.
// Nothing interrupts the connection once it is closing.
void close_db(sqlite3* db, DbWatch* watch, bool damaged) {
  if (watch) Watchdog::get().remove(watch);
  if (damaged) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db);
}

}  // namespace

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    cached_.reset();
    if (db_) close_db(db_, watch_.get(), damaged());
    db_ = std::exchange(o.db_, nullptr);
    damage_ = std::move(o.damage_);
    watch_ = std::move(o.watch_);
    cached_ = std::move(o.cached_);
    keep_ = std::move(o.keep_);
    check_bound_ = o.check_bound_;
    check_ran_out_ = o.check_ran_out_;
  }
  return *this;
}

Db::~Db() {
  cached_.reset();  // finalized before the close
  if (db_) close_db(db_, watch_.get(), damaged());
}

void Db::reset_statements() {
  if (cached_)
    for (auto& [sql, st] : *cached_) st.reset();
  for (sqlite3_stmt* st = db_ ? sqlite3_next_stmt(db_, nullptr) : nullptr; st; st = sqlite3_next_stmt(db_, st))
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
}

Result<Stmt*> Db::prepare_cached(std::string_view sql) {
  if (!cached_) cached_ = std::make_unique<std::map<std::string, Stmt, std::less<>>>();
  auto it = cached_->find(sql);
  if (it == cached_->end()) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    it = cached_->emplace(std::string(sql), std::move(*st)).first;
  }
  it->second.reset();
  return &it->second;
}

namespace {

void answer_null(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

// The limits a connection to a shared file takes (kDbMaxValueBytes and the
// rest), and the functions it answers NULL for, before anything reads the
// schema: a file's expressions are bound to these when it is parsed.
int limit_shared(sqlite3* db) {
  static std::once_flag heap;
  std::call_once(heap, [] { sqlite3_hard_heap_limit64(kDbHeapLimitBytes); });
  for (auto [what, most] : {std::pair{SQLITE_LIMIT_LENGTH, kDbMaxValueBytes},
                            {SQLITE_LIMIT_SQL_LENGTH, kDbMaxStatementBytes},
                            {SQLITE_LIMIT_EXPR_DEPTH, kDbMaxExpressionDepth},
                            {SQLITE_LIMIT_COLUMN, kDbMaxColumns},
                            {SQLITE_LIMIT_FUNCTION_ARG, kDbMaxFunctionArgs},
                            {SQLITE_LIMIT_COMPOUND_SELECT, kDbMaxCompoundSelects},
                            {SQLITE_LIMIT_VDBE_OP, kDbMaxProgramSteps},
                            {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kDbMaxLikePattern},
                            {SQLITE_LIMIT_VARIABLE_NUMBER, kDbMaxVariables},
                            {SQLITE_LIMIT_TRIGGER_DEPTH, 1},
                            {SQLITE_LIMIT_WORKER_THREADS, 0}})
    sqlite3_limit(db, what, most);
  for (const char* name : kDbStubbedFunctions)
    if (int rc = sqlite3_create_function_v2(db, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            nullptr, &answer_null, nullptr, nullptr, nullptr);
        rc != SQLITE_OK)
      return rc;
  return SQLITE_OK;
}

// Every file a connection opens may have been written by another account
// (usage.db is the users' group's to write): nothing its schema holds runs
// anything of this program's. SQL cannot write the schema or pages directly,
// an expression of the schema (an index's, a check's) calls only functions
// SQLite marks harmless, no extension loads, and no ATTACH runs but
// Db::attach's. The programs make no trigger and no view: one the file holds
// neither fires nor is read (a planted trigger's query over a cross join
// would hold a write of the service's, and its loop, for hours). 0, or the
// first setting SQLite refused.
int open_as_untrusted(sqlite3* db, bool shared) {
  int rc = shared ? limit_shared(db) : SQLITE_OK;
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA ignore_check_constraints = ON;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  return rc;
}

}  // namespace

Result<Db> Db::open(const fs::path& path, int flags, const char* vfs, std::shared_ptr<const void> keep) {
  return open_connection(path, flags, vfs, std::move(keep), /*shared=*/true);
}

Result<Db> Db::open_private(const fs::path& path, int flags) {
  return open_connection(path, flags, nullptr, nullptr, /*shared=*/false);
}

Result<Db> Db::open_connection(const fs::path& path, int flags, const char* vfs, std::shared_ptr<const void> keep,
                               bool shared) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  if (rc == SQLITE_OK) rc = open_as_untrusted(raw, shared);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if (raw) sqlite3_close_v2(raw);
    return fail(msg);
  }
  sqlite3_extended_result_codes(raw, 0);
  Db db;
  db.db_ = raw;
  db.damage_ = std::make_shared<DbDamage>();
  db.keep_ = std::move(keep);
  db.watch_ = std::make_shared<DbWatch>();
  db.watch_->db = raw;
  sqlite3_progress_handler(raw, kProgressSteps, &progress, db.watch_.get());
  Watchdog::get().add(db.watch_.get());
  return db;
}

Status Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  InCall call(watch_.get());
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    if (damage_) damage_->note(sqlite3_extended_errcode(db_), msg.c_str(), ours_too_long(sql));
    return fail(msg);
  }
  return {};
}

Status Db::attach(const fs::path& file, std::string_view schema) {
  // The limit is lifted for this one statement, whose text is ours.
  const int before = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, -1);
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, kMaxAttached);
  auto st = prepare("ATTACH DATABASE ?1 AS ?2");
  Status done = st ? st->bind_all(file.string(), schema).run() : Status(fail(st.error()));
  st = Stmt();
  sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, before);
  return done;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  InCall call(watch_.get());
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (damage_) damage_->note(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), ours_too_long(sql));
    return fail(sqlite3_errmsg(db_));
  }
  return Stmt(s, damage_, watch_);
}

Status Db::busy_timeout(int ms) {
  if (!watch_) return fail("not open");
  watch_->busy_ms = ms;
  if (sqlite3_busy_handler(db_, ms > 0 ? &busy_wait : nullptr, watch_.get()) != SQLITE_OK)
    return fail(sqlite3_errmsg(db_));
  return {};
}

bool Db::ours_too_long(std::string_view sql) const {
  return sql.size() > static_cast<size_t>(sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, -1));
}

Result<int64_t> Db::query_int64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->col_int64(0) : 0;
}

bool Db::has_column(std::string_view table, std::string_view column) {
  auto st = prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st) return false;
  st->bind_all(table, column);
  auto row = st->step();
  return row && *row;
}

std::optional<std::uintmax_t> Db::file_size() const {
  const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  std::error_code ec;
  const auto size = file && *file ? fs::file_size(file, ec) : 0;
  if (ec) return std::nullopt;
  return size;
}

std::optional<std::string> Db::find_damage() {
  const auto size = file_size();
  if (!size) return std::nullopt;
  if (*size <= kWholeCheckMaxBytes) return find_damage_anywhere();
  check_ran_out_ = false;
  StatementBound bound(*this, check_bound_);
  auto check = prepare("SELECT COUNT(*) FROM sqlite_schema");
  const bool read = check && check->step().has_value();
  check_ran_out_ = bound.ran_out();
  if (read) return std::nullopt;
  return damaged() ? std::optional(damage_message()) : std::nullopt;
}

std::optional<std::string> Db::find_damage_anywhere() {
  check_ran_out_ = false;
  StatementBound bound(*this, check_bound_);
  std::vector<std::string> tables;
  {
    // The names as the file spells them, for ours alone.
    auto st = prepare(usage_db_tables_query());
    Result<bool> row = st ? st->step() : Result<bool>(fail(st.error()));
    for (; row && *row; row = st->step()) tables.push_back(st->col_text(0));
    if (!row) {
      check_ran_out_ = bound.ran_out();
      return damaged() ? std::optional(damage_message()) : std::nullopt;
    }
  }
  for (const std::string& table : tables) {
    auto found = quick_check(table);
    if (found || check_ran_out_) return found;
  }
  check_ran_out_ = bound.ran_out();
  return std::nullopt;
}

std::optional<std::string> Db::find_damage_in(std::string_view table) {
  check_ran_out_ = false;
  return quick_check(table);
}

std::optional<std::string> Db::quick_check(std::string_view table) {
  // Only its first row counts: a check cut short answers none.
  Result<bool> row = false;
  std::string verdict;
  {
    StatementBound bound(*this, check_bound_);
    auto check = prepare("SELECT quick_check FROM pragma_quick_check(?1)");
    if (check) check->bind(1, table);
    row = check ? check->step() : Result<bool>(fail(check.error()));
    if (row && *row) verdict = check->col_text(0);
    check_ran_out_ = check_ran_out_ || bound.ran_out();
  }
  if (!row) return damaged() ? std::optional(damage_message()) : std::nullopt;
  if (!*row || verdict == "ok") return std::nullopt;
  if (damage_) damage_->found(verdict);
  return verdict;
}

StatementBound::StatementBound(Db& db, std::chrono::milliseconds bound)
    : db_(db),
      watch_(db.watch_),
      damage_(db.damage_),
      outer_until_(watch_ ? watch_->until.load() : kNever),
      interrupts_at_start_(damage_ ? damage_->interrupts : 0) {
  if (!watch_) return;
  const int64_t until = std::min(outer_until_, ns_after(bound));
  Watchdog::get().change([&] { watch_->until.store(until); });
}

StatementBound::~StatementBound() {
  if (!watch_) return;
  Watchdog::get().change([&] { watch_->until.store(outer_until_); });
  // An interrupt SQLite holds while a statement is under way would end the
  // next ones too, past this bound: a cached one left on a row is put back.
  if (ran_out() && outer_until_ == kNever && db_.watch_ == watch_ && db_.cached_)
    for (auto& [sql, st] : *db_.cached_) st.reset();
}

bool StatementBound::ran_out() const { return damage_ && damage_->interrupts != interrupts_at_start_; }

namespace {

// Ends the connection's transaction with `sql` (COMMIT or ROLLBACK). An
// interrupt delivered for a statement that just ended can meet the end
// itself: it is tried again, as a transaction left open would hold its
// snapshot, or its lock, for good.
Status end_transaction(Db& db, const char* sql) {
  Status done = db.exec(sql);
  for (int tries = 0; !done && tries < 3 && sqlite3_get_autocommit(db.raw()) == 0 &&
                      (sqlite3_errcode(db.raw()) & 0xff) == SQLITE_INTERRUPT;
       ++tries)
    done = db.exec(sql);
  return done;
}

}  // namespace

Result<Transaction> Transaction::begin(Db& db, bool immediate) {
  if (auto s = db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !s) return fail(s.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)end_transaction(*db_, "ROLLBACK");
}

Status Transaction::commit() {
  Db* db = std::exchange(db_, nullptr);
  if (!db) return fail("transaction already ended");
  if (auto s = db->exec("COMMIT"); !s) {
    (void)end_transaction(*db, "ROLLBACK");
    return s;
  }
  return {};
}

ReadSnapshot::ReadSnapshot(Db& db) : db_(db) {
  if (!db) return;
  if (sqlite3_get_autocommit(db.raw()) == 0) {
    open_ = true;
    return;
  }
  own_ = open_ = db.exec("BEGIN").has_value();
}

ReadSnapshot::~ReadSnapshot() {
  if (own_) (void)end_transaction(db_, "COMMIT");
}

}  // namespace brolt
