// A thin RAII layer over SQLite's C interface. Values are always bound.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// Files up to this size are read whole by Db::find_damage: PRAGMA
// quick_check reads every page (about 0.15 s for 64 MiB with the file in the
// page cache, 2.7 s for the 1.7 GB of two busy weeks).
inline constexpr std::uintmax_t kWholeCheckMaxBytes = 64ull << 20;

// How long one check for damage (Db::find_damage, find_damage_in,
// find_damage_anywhere) reads at most, unless its connection says otherwise
// (Db::bound_checks). A check that runs out of time finds nothing: the file
// is then taken as one too large to read whole, its damage found by the
// first statement that meets it (Db::check_ran_out says so).
inline constexpr std::chrono::milliseconds kDamageCheckBound{10'000};

// How many files Db::attach may have attached to one connection at once.
inline constexpr int kMaxAttached = 4;

// What SQLite may build or run for one statement on a connection to a file
// another account can write, as SQLite advises for such files: the programs'
// own rows and statements need far less (the longest value is the retention
// clock's list of doubts, 16 KB at most; the longest statement is under 1 KB,
// its program under 800 steps). A value or row longer than kDbMaxValueBytes
// cannot be read (SQLITE_TOOBIG, which counts as damage: the file holds what
// the programs never wrote), and a schema beyond the others cannot be parsed
// (SQLite reports it malformed). With these, one row of the file's own expressions
// (another account's generated column, expression index or default) costs
// at most a few tens of milliseconds (bench/planted_row_bench.cpp).
inline constexpr int kDbMaxValueBytes = 32768;
inline constexpr int kDbMaxStatementBytes = 8192;
inline constexpr int kDbMaxExpressionDepth = 64;
inline constexpr int kDbMaxColumns = 64;
inline constexpr int kDbMaxFunctionArgs = 16;
inline constexpr int kDbMaxCompoundSelects = 8;
inline constexpr int kDbMaxProgramSteps = 5000;
inline constexpr int kDbMaxLikePattern = 64;
inline constexpr int kDbMaxVariables = 64;
// SQLite's own memory, every connection of the process together: far above
// what the programs' page caches and statements take, far below what a
// planted schema or expression would make a process take.
inline constexpr int64_t kDbHeapLimitBytes = int64_t{512} << 20;

// SQL functions a file's own expressions cannot call on such a connection:
// each answers NULL there. No statement of the programs calls one, and each
// can cost more than its inputs' length: printf's and format's %c runs
// through its precision whatever the limits (seconds for one call), the
// others compare every place of one input with the other.
inline constexpr const char* kDbStubbedFunctions[] = {"printf", "format", "instr", "replace", "trim",
                                                      "ltrim",  "rtrim",  "like",  "glob",    "json_patch"};

// The program's stop, as every connection of the process sees it. After
// stop_db_statements (from any thread: a signal's, a quit's), each statement
// running on any connection ends with SQLITE_INTERRUPT (an error, never
// damage) at its next row or page, or within kInterruptRepeat when one step
// runs long (a check's walk over the pages), and so does every later one;
// a wait for another program's lock ends at once. What one row of a file's
// own expressions costs (a generated column, an expression index) is the
// one thing a statement finishes first.
void stop_db_statements();
// The stop's own last writes: statements run again until `bound` has passed,
// then end as above. Nothing when no stop was asked.
void allow_db_statements_for(std::chrono::milliseconds bound);
bool db_statements_stopped();
// How long the longest call into SQLite (a step, an exec, a prepare) on any
// connection has run on past its end (the stop or a bound) without ending:
// one step a file's own expression keeps busy. Zero when none has.
std::chrono::milliseconds db_overdue_call();
// How often a statement past its end is interrupted again, for one that
// started after the last time.
inline constexpr std::chrono::milliseconds kInterruptRepeat{50};

// What a connection has learnt about its file: that a statement found it
// damaged (SQLITE_CORRUPT), not a database at all (SQLITE_NOTADB), or that a
// page of it could not be read from the disk (SQLITE_IOERR_READ, and a read
// short of the page's end, SQLITE_IOERR_SHORT_READ): a page the disk no
// longer gives back is as lost as one that reads wrong, and every later read
// of it fails the same way. Other I/O errors (a write, a lock, the memory)
// and an interrupted statement say nothing about the file's pages: an
// interrupt (the program's stop, a bound) is counted, and is never damage.
struct DbDamage {
  bool seen = false;
  std::string message;  // SQLite's text the first time
  uint64_t interrupts = 0;
  // Called once, as `seen` turns true (Db::on_damage).
  std::function<void()> on_seen;
  // `rc` a statement met on the file; `ours_too_long`: a prepare that failed
  // because the statement's own text passed kDbMaxStatementBytes, which says
  // nothing of the file.
  void note(int rc, const char* msg, bool ours_too_long = false);
  // Damage a check of the program's own found (rows that do not add up).
  void found(std::string msg);
};

struct DbWatch;

// Marks a call into SQLite on the connection of `watch` (db_overdue_call).
class InCall {
 public:
  explicit InCall(DbWatch* watch);
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;
  ~InCall();

 private:
  DbWatch* watch_;
};

// Whether a statement's result code says the file itself is damaged: a
// value or schema text beyond kDbMaxValueBytes (SQLITE_TOOBIG) counts, as
// no program of ours writes one.
bool is_damage_code(int rc);

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s, std::shared_ptr<DbDamage> damage = nullptr, std::shared_ptr<DbWatch> watch = nullptr)
      : s_(s), damage_(std::move(damage)), watch_(std::move(watch)) {}
  Stmt(Stmt&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)),
        damage_(std::move(o.damage_)),
        watch_(std::move(o.watch_)),
        bind_error_(std::exchange(o.bind_error_, SQLITE_OK)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Bind by 1-based index.
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, uint64_t v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, std::nullptr_t);
  template <class T>
  Stmt& bind(int idx, const std::optional<T>& v) {
    return v ? bind(idx, *v) : bind(idx, nullptr);
  }
  template <class... A>
  Stmt& bind_all(const A&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // true: a row is ready; false: done. The error text is SQLite's message;
  // a value the last binds could not bind (one longer than the limit) fails
  // the step, unrun.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Status run();
  void reset();

  int64_t col_int64(int i) const { return sqlite3_column_int64(s_, i); }
  double col_double(int i) const { return sqlite3_column_double(s_, i); }
  std::string col_text(int i) const;
  bool col_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  std::optional<int64_t> col_opt_int64(int i) const;
  // Only a value stored as an integer: text, a real or a blob is none.
  std::optional<int64_t> col_integer(int i) const;
  std::optional<double> col_opt_double(int i) const;
  std::optional<std::string> col_opt_text(int i) const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  Stmt& bound(int rc);

  sqlite3_stmt* s_ = nullptr;
  std::shared_ptr<DbDamage> damage_;
  std::shared_ptr<DbWatch> watch_;
  int bind_error_ = SQLITE_OK;  // a value the binds since the last reset could not take
};

class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        damage_(std::move(o.damage_)),
        watch_(std::move(o.watch_)),
        cached_(std::move(o.cached_)),
        keep_(std::move(o.keep_)),
        check_bound_(o.check_bound_),
        check_ran_out_(o.check_ran_out_) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens with sqlite3_open_v2; the error text is SQLite's message. `keep`
  // lives as long as the connection (what its file name needs, such as the
  // descriptor of a folder it is named through), and `vfs` names the VFS.
  // Every connection is opened as for a file another account may have
  // written: SQLite's defensive flag on, its schema untrusted (its
  // expressions call only functions SQLite marks harmless), no trigger or
  // view of the file's own fires or is read (only a TEMP one this connection
  // made), no CHECK constraint is evaluated (the programs' tables rely on
  // none), no extension loading, and no ATTACH but attach()'s. Its
  // statements end at the program's stop (stop_db_statements) and at a
  // StatementBound's end.
  // The connection also takes the limits above (kDbMaxValueBytes and the
  // rest, and kDbHeapLimitBytes for the process) and answers NULL for
  // kDbStubbedFunctions.
  static Result<Db> open(const fs::path& path, int flags, const char* vfs = nullptr,
                         std::shared_ptr<const void> keep = nullptr);
  // The same for a file of the account's own that no other account can
  // write (the downloader's store in the per-user folder): SQLite's own
  // limits, since what it holds (a download's address) may be long.
  static Result<Db> open_private(const fs::path& path, int flags);
  static Result<Db> open_readonly(const fs::path& path) { return open(path, SQLITE_OPEN_READONLY); }

  // Runs one or more statements (sqlite3_exec); stops at the first failure.
  Status exec(std::string_view sql);
  // The program's own ATTACH of `file` as `schema`: an ATTACH in any other
  // text, such as one read from a file, fails.
  Status attach(const fs::path& file, std::string_view schema);
  Result<Stmt> prepare(std::string_view sql);
  // A statement prepared once on this connection and kept for its life,
  // reset and unbound for each use: for one that runs every few seconds.
  Result<Stmt*> prepare_cached(std::string_view sql);
  // Waits up to `ms` for another connection's lock, as SQLite's own busy
  // timeout does, but no longer than the program runs on or a bound lasts.
  Status busy_timeout(int ms);
  // Runs a query that returns a single integer (0 when it returns no row).
  Result<int64_t> query_int64(std::string_view sql);
  bool has_column(std::string_view table, std::string_view column);

  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "not open"; }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Set once any call through this connection or its statements failed
  // because the file is damaged or not a database; the error itself still
  // goes to the caller. Its owner decides what to do about the file; closing
  // such a connection copies nothing from the write-ahead log into it.
  bool damaged() const { return damage_ && damage_->seen; }
  std::string damage_message() const { return damage_ ? damage_->message : std::string(); }
  // Records damage a read found by its own checks, where SQLite answered
  // without an error (a page that reads as fewer rows, or as rows out of
  // order): from now on the file counts as damaged, as for SQLite's own.
  void found_damage(std::string message) {
    if (damage_) damage_->found(std::move(message));
  }
  // Called once, when this connection first finds its file damaged (a
  // statement's error, found_damage, a check's finding), on the thread that
  // met it: for a reader that tells the file's owner.
  void on_damage(std::function<void()> hook) {
    if (damage_) damage_->on_seen = std::move(hook);
  }

  // Looks for damage in the main file: each of the programs' own tables
  // (kUsageDbTables) the file holds, with its indexes, checked by PRAGMA
  // quick_check on a file up to kWholeCheckMaxBytes, the schema alone on a
  // larger one (its damage shows at the first statement that meets it). A
  // table another account added is never read: neither program reads it,
  // and its own expressions are the member's to make costly. What it finds
  // is returned and counts as seen; a busy or locked file is no finding,
  // nor is a check cut short by its bound (check_bound) or the program's
  // stop. Each of these checks reads for check_bound() at most.
  std::optional<std::string> find_damage();
  // The same check of one table and its indexes alone, whatever the size.
  std::optional<std::string> find_damage_in(std::string_view table);
  // The check of each of the programs' own tables the file holds, whatever
  // its size: the first finding (a row other than "ok", or a statement
  // failing on a damaged page), all of them within one check_bound().
  std::optional<std::string> find_damage_anywhere();
  // The main file's size, when it can be read.
  std::optional<std::uintmax_t> file_size() const;

  // How long each check above reads at most: kDamageCheckBound unless set.
  void bound_checks(std::chrono::milliseconds bound) { check_bound_ = bound; }
  std::chrono::milliseconds check_bound() const { return check_bound_; }
  // Whether the last check above ended before it had read all it meant to
  // (its bound, or the program's stop): it found nothing then.
  bool check_ran_out() const { return check_ran_out_; }

  // Puts every statement of this connection that is still under way back to
  // its start (a cached one a caller left on a row, say): an interrupt SQLite
  // delivered then holds no later statement. Only where no caller is
  // stepping one.
  void reset_statements();

 private:
  friend class StatementBound;
  static Result<Db> open_connection(const fs::path& path, int flags, const char* vfs, std::shared_ptr<const void> keep,
                                    bool shared);
  // PRAGMA quick_check of one table and its indexes: its first row is "ok"
  // or the damage.
  std::optional<std::string> quick_check(std::string_view table);
  // Whether a statement of ours is longer than the connection lets one be:
  // SQLITE_TOOBIG then says nothing of the file.
  bool ours_too_long(std::string_view sql) const;

  sqlite3* db_ = nullptr;
  std::shared_ptr<DbDamage> damage_;
  std::shared_ptr<DbWatch> watch_;  // what the stop and the bounds interrupt
  std::unique_ptr<std::map<std::string, Stmt, std::less<>>> cached_;
  std::shared_ptr<const void> keep_;  // released after the close
  std::chrono::milliseconds check_bound_ = kDamageCheckBound;
  bool check_ran_out_ = false;
};

// Statements on `db` end with SQLITE_INTERRUPT once `bound` has passed, for
// as long as this object lives, as at the program's stop; inside another
// bound of the same connection, the nearer end holds. For reads whose cost
// the file decides (a check for damage over what another account wrote).
class StatementBound {
 public:
  StatementBound(Db& db, std::chrono::milliseconds bound);
  StatementBound(const StatementBound&) = delete;
  StatementBound& operator=(const StatementBound&) = delete;
  ~StatementBound();
  // Whether a statement on the connection was interrupted meanwhile (this
  // bound or the program's stop): what it read is not whole.
  bool ran_out() const;

 private:
  Db& db_;
  // Held for the bound's life, whatever becomes of db_ meanwhile.
  std::shared_ptr<DbWatch> watch_;
  std::shared_ptr<DbDamage> damage_;
  int64_t outer_until_;
  uint64_t interrupts_at_start_;
};

// Commits on commit(), rolls back when destroyed without it.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db, bool immediate = false);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// A read transaction around a group of reads, so that every one of them sees
// the same state of the file (from the first read on); inside a transaction
// the caller holds, that one. Ended when destroyed.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Db& db);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();
  // The reads share one state: this transaction began, or the caller's holds.
  bool open() const { return open_; }

 private:
  Db& db_;
  bool own_ = false;
  bool open_ = false;
};

}  // namespace brolt
