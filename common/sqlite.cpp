#include "common/sqlite.h"

namespace brolt {

bool is_damage_code(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || rc == SQLITE_IOERR_READ ||
         rc == SQLITE_IOERR_SHORT_READ;
}

void DbDamage::note(int rc, const char* msg) {
  if (seen || !is_damage_code(rc)) return;
  seen = true;
  message = msg ? msg : sqlite3_errstr(rc);
}

void DbDamage::found(std::string msg) {
  if (seen) return;
  seen = true;
  message = std::move(msg);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    damage_ = std::move(o.damage_);
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int idx, int64_t v) {
  sqlite3_bind_int64(s_, idx, v);
  return *this;
}

Stmt& Stmt::bind(int idx, double v) {
  sqlite3_bind_double(s_, idx, v);
  return *this;
}

Stmt& Stmt::bind(int idx, std::string_view v) {
  sqlite3_bind_text(s_, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  sqlite3_bind_null(s_, idx);
  return *this;
}

Result<bool> Stmt::step() {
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
void close_db(sqlite3* db, bool damaged) {
  if (damaged) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db);
}

}  // namespace

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    cached_.reset();
    if (db_) close_db(db_, damaged());
    db_ = std::exchange(o.db_, nullptr);
    damage_ = std::move(o.damage_);
    cached_ = std::move(o.cached_);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

Db::~Db() {
  cached_.reset();  // finalized before the close
  if (db_) close_db(db_, damaged());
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
  sqlite3_clear_bindings(it->second.raw());
  return &it->second;
}

namespace {

// Every file a connection opens may have been written by another account
// (usage.db is the users' group's to write): nothing its schema holds runs
// anything of this program's. SQL cannot write the schema or pages directly,
// an expression of the schema (an index's, a check's) calls only functions
// SQLite marks harmless, no extension loads, and no ATTACH runs but
// Db::attach's. The programs make no trigger and no view: one the file holds
// neither fires nor is read (a planted trigger's query over a cross join
// would hold a write of the service's, and its loop, for hours). 0, or the
// first setting SQLite refused.
int open_as_untrusted(sqlite3* db) {
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  if (rc == SQLITE_OK) sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  return rc;
}

}  // namespace

Result<Db> Db::open(const fs::path& path, int flags, const char* vfs, std::shared_ptr<const void> keep) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  if (rc == SQLITE_OK) rc = open_as_untrusted(raw);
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
  return db;
}

Status Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    if (damage_) damage_->note(sqlite3_extended_errcode(db_), msg.c_str());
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
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (damage_) damage_->note(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
    return fail(sqlite3_errmsg(db_));
  }
  return Stmt(s, damage_);
}

Status Db::busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return fail(sqlite3_errmsg(db_));
  return {};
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
  auto check = prepare("SELECT COUNT(*) FROM sqlite_schema");
  if (check && check->step().has_value()) return std::nullopt;
  return damaged() ? std::optional(damage_message()) : std::nullopt;
}

std::optional<std::string> Db::find_damage_anywhere() { return quick_check(prepare("PRAGMA quick_check(1)")); }

std::optional<std::string> Db::find_damage_in(std::string_view table) {
  auto check = prepare("SELECT quick_check FROM pragma_quick_check(?1)");
  if (check) check->bind(1, table);
  return quick_check(std::move(check));
}

std::optional<std::string> Db::quick_check(Result<Stmt> check) {
  const auto failure = [&]() -> std::optional<std::string> {
    return damaged() ? std::optional(damage_message()) : std::nullopt;
  };
  if (!check) return failure();
  auto row = check->step();
  if (!row) return failure();
  if (!*row) return std::nullopt;
  std::string verdict = check->col_text(0);
  if (verdict == "ok") return std::nullopt;
  if (damage_ && !damage_->seen) {
    damage_->seen = true;
    damage_->message = verdict;
  }
  return verdict;
}

Result<Transaction> Transaction::begin(Db& db, bool immediate) {
  if (auto s = db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !s) return fail(s.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Db* db = std::exchange(db_, nullptr);
  if (!db) return fail("transaction already ended");
  if (auto s = db->exec("COMMIT"); !s) {
    (void)db->exec("ROLLBACK");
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
  if (own_) (void)db_.exec("COMMIT");
}

}  // namespace brolt
