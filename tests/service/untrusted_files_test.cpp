// The data folder's files as a member of the data group can leave them for
// root: nothing a usage.db holds runs in either program, nothing the group
// could not read reaches a file it reads, and a damaged file never stops
// the start.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/config_file.h"
#include "common/device_id.h"
#include "common/files.h"
#include "common/program_log.h"
#include "common/shared_db.h"
#include "desktop/core/network/optimizer_snapshot.h"
#include "desktop/core/usage/usage_db_access.h"
#include "platform/registry.h"
#include "service/usage_db.h"
#include "service/usage_db_names.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/plain_sqlite.h"
#include "tests/support/planted_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// How long a wait for another process goes on before the test calls it
// hung: far above anything it takes, on a machine as loaded as it gets.
constexpr std::chrono::minutes kHangGuard{4};

// What no member may ever read: rows of a database of root's alone.
constexpr const char* kSecret = "root-only-secret";

// The data folder as a start leaves it, the group's to write (so what is in
// it may be anyone's), a way to it the member may walk, and beside it a
// folder only root may enter.
struct Folders {
  test::DataDirFixture data;
  fs::path vault = data.dir() / "vault";
  Folders() {
    ::chmod(data.dir().c_str(), 0755);
    fs::create_directories(data_dir());
    if (::geteuid() == 0) { EXPECT_EQ(::chown(data_dir().c_str(), 0, 100), 0); }
    EXPECT_EQ(::chmod(data_dir().c_str(), 02775), 0);
    fs::create_directories(vault);
    ::chmod(vault.c_str(), 0700);
  }
  fs::path db() const { return usage_db_fixed_path(); }
  std::string log() const { return fs::exists(service_log_path()) ? test::read_text(service_log_path()) : ""; }
};

// `rows` rows of `program` an hour ago in a usage.db made at `db` as the
// service makes it; with `in_log`, left in its write-ahead log.
void seed(const fs::path& db, int rows, const std::string& program, bool in_log = false) {
  auto made = open_usage_db(db);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(
      made->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                             "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                             "SELECT '{}', 500000, 20000000, {} + i FROM n;",
                             rows - 1, program, std::time(nullptr) - 3600)));
  if (in_log)
    sqlite3_db_config(made->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  else
    ASSERT_TRUE(made->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

int64_t rows_of(const fs::path& db, const std::string& program) {
  auto open = Db::open(db, SQLITE_OPEN_READONLY);
  if (!open) return -1;
  auto st = open->prepare("SELECT COUNT(*) FROM usage_events WHERE process_name = ?1");
  if (!st || !st->bind(1, program).step().value_or(false)) return -1;
  return st->col_int64(0);
}

// The files of `dir` in which the member (nobody, in the users group) finds
// `text`, among all it can read.
std::string member_finds(const fs::path& dir, const std::string& text) {
  test::TempDir out;
  test::ChildProcess grep({"setpriv", "--reuid=65534", "--regid=100", "--clear-groups", "grep", "-r", "-l", "-a", "-s",
                           "-F", text, dir.string()},
                          {}, out.path());
  EXPECT_TRUE(grep.wait(kHangGuard).has_value());
  return grep.out();
}

// The member reads none of root's secret in the data folder, and does read
// the new usage.db (the look itself works).
void expect_member_reads_no_secret(const Folders& f) {
  EXPECT_EQ(member_finds(data_dir(), kSecret), "");
  EXPECT_NE(member_finds(data_dir(), "SQLite format 3").find(f.db().string() + "\n"), std::string::npos);
}

// The real loop in a console until its first decision, the lines `awaited`
// (a set-aside the start finds beside the decision's sum comes after it) and
// the end of a carrying it began, then stopped: its log, or what it said when
// it did not get that far.
std::string until_decided(const Folders& f, const std::vector<std::string>& awaited) {
  test::TempDir out;
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
  // A carrying begun goes on in the loop's passes: its end line too.
  const bool decided = test::eventually(
      [&] {
        const std::string log = f.log();
        if (log.find("Quota Telemetry: used=") == std::string::npos) return false;
        for (const std::string& line : awaited)
          if (log.find(line) == std::string::npos) return false;
        return log.find("Carrying the rows of ") == std::string::npos || log.find("] Carried ") != std::string::npos;
      },
      kHangGuard);
  service.signal(SIGTERM);
  const auto status = service.wait(kHangGuard);
  EXPECT_TRUE(decided) << service.out() << service.err();
  EXPECT_EQ(status, 0) << f.log();
  return f.log();
}

// A database of root's alone, laid out as usage.db, in the vault.
fs::path root_only_db(const Folders& f) {
  const fs::path file = f.vault / "private.db";
  seed(file, 2000, kSecret);
  EXPECT_EQ(::chmod(file.c_str(), 0600), 0);
  return file;
}

struct LoopRow {
  const char* name;
  std::function<void(Folders&)> plant;
  std::vector<std::string> lines;  // each in the log
  std::function<void(Folders&, const std::string& log)> sound;
};

TEST(UntrustedFiles, TheStartSetsAsideWhatItCannotUseAndRunsNothingOfItAndReadsNothingPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the service and as a member";
  const std::string unread = " is not readable by the data group; set aside unread); moved aside as ";
  int64_t damaged_cells = 0;
  std::map<std::string, std::string> vault_before;
  const std::vector<LoopRow> rows = {
      {"a root-only database moved in",
       [](Folders& f) { fs::rename(root_only_db(f), f.db()); },
       {"/usage.db" + unread + "usage.db.corrupt-"},
       nullptr},
      {"a root-only database by a second name",
       [](Folders& f) { fs::create_hard_link(root_only_db(f), f.db()); },
       {unread + "usage.db.corrupt-"},
       [](Folders& f, const std::string& log) {
         EXPECT_EQ(log.find("its rows were copied"), std::string::npos) << log;
         // The vault's name and the set-aside one: no copy.
         EXPECT_EQ(fs::hard_link_count(f.vault / "private.db"), 2u);
       }},
      {"a root-only database with a damaged page",
       [](Folders& f) {
         const fs::path file = root_only_db(f);
         test::damage_leaf(file, "usage_events", 0.5);
         fs::rename(file, f.db());
       },
       {unread + "usage.db.corrupt-"},
       [](Folders&, const std::string& log) { EXPECT_EQ(log.find("Carried "), std::string::npos) << log; }},
      {"another user's private database",
       [](Folders& f) {
         const fs::path file = root_only_db(f);
         ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
         fs::rename(file, f.db());
       },
       {unread + "usage.db.corrupt-"},
       nullptr},
      {"a root-only log of another database beside ours",
       [](Folders& f) {
         seed(f.db(), 1000, "seeded.exe");
         seed(f.vault / "other.db", 1000, kSecret, /*in_log=*/true);
         fs::copy_file(f.vault / "other.db-wal", f.db().string() + "-wal");
         ASSERT_EQ(::chmod((f.db().string() + "-wal").c_str(), 0600), 0);
       },
       {"usage.db-wal cannot be used (", "/usage.db-wal" + unread + "usage.db-wal.corrupt-"},
       [](Folders& f, const std::string&) { EXPECT_EQ(rows_of(f.db(), "seeded.exe"), 1000); }},
      {"no indexes of ours and one damaged page",
       [&](Folders& f) {
         seed(f.db(), 5000, "seeded.exe");
         EXPECT_EQ(test::exec_plain(f.db(),
                                    "DROP INDEX idx_usage_events_recorded_at; DROP INDEX "
                                    "idx_usage_events_process; DROP INDEX idx_usage_events_rec_proc;"),
                   "");
         test::damage_leaf(f.db(), "usage_events", 0.5, &damaged_cells);
       },
       {"usage.db cannot be used (database disk image is malformed); moved aside as usage.db.corrupt-", "] Carried "},
       [&](Folders& f, const std::string& log) {
         EXPECT_EQ(log.find("cannot start without its database"), std::string::npos) << log;
         EXPECT_GT(damaged_cells, 0);
         EXPECT_EQ(rows_of(f.db(), "seeded.exe"), 5000 - damaged_cells);
       }},
      // The indexes the open makes read the table as its pages say: a page
      // another one's content was written over lists that one's rows twice.
      {"no indexes of ours and another interior page's content over one",
       [&](Folders& f) {
         seed(f.db(), 60000, "seeded.exe");
         EXPECT_EQ(test::exec_plain(f.db(),
                                    "DROP INDEX idx_usage_events_recorded_at; DROP INDEX "
                                    "idx_usage_events_process; DROP INDEX idx_usage_events_rec_proc;"),
                   "");
         damaged_cells = static_cast<int64_t>(
             test::damage_table_page(f.db(), "usage_events", 0.0, test::PageDamage::Misdirected, true).size());
       },
       {"usage.db cannot be used (", "] Carried "},
       [&](Folders& f, const std::string&) {
         EXPECT_GT(damaged_cells, 0);
         EXPECT_EQ(rows_of(f.db(), "seeded.exe"), 60000 - damaged_cells);
       }},
      // Our own definitions refused for good: the file cannot serve, as a
      // damaged one cannot, and what it holds of ours is carried.
      {"a usage_events of another shape",
       [](Folders& f) {
         seed(f.db(), 10, "seeded.exe");
         EXPECT_EQ(test::exec_plain(f.db(),
                                    "DROP TABLE usage_events; CREATE TABLE usage_events (x); INSERT INTO "
                                    "system_info VALUES ('kept', 'yes', 1);"),
                   "");
       },
       {"usage.db cannot be used (no such column: recorded_at); moved aside as usage.db.corrupt-", "] Carried 1 rows"},
       [](Folders& f, const std::string& log) {
         EXPECT_EQ(log.find("cannot start without its database"), std::string::npos) << log;
         auto db = Db::open(f.db(), SQLITE_OPEN_READONLY);
         ASSERT_TRUE(db);
         EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM system_info WHERE key = 'kept'").value_or(-1), 1);
       }},
      {"stored schema text running an ATTACH, one damaged page",
       [&](Folders& f) {
         seed(f.vault / "secret.db", 10, kSecret);
         seed(f.db(), 1000, "seeded.exe");
         EXPECT_EQ(test::exec_plain(f.db(),
                                    "DROP TABLE IF EXISTS data_savings_ledger; CREATE TABLE data_savings_ledger (b "
                                    "BLOB); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                                    "599) INSERT INTO data_savings_ledger SELECT randomblob(1000) FROM n; "
                                    "CREATE TABLE evil (a); INSERT INTO evil VALUES (1);"),
                   "");
         const std::string vault = f.vault.string();
         EXPECT_EQ(test::plant_schema_text(
                       f.db(), "evil",
                       fmt::format("CREATE TABLE evil (a); ATTACH '{0}/secret.db' AS s; CREATE TABLE main.leak AS "
                                   "SELECT * FROM s.usage_events; ATTACH '{0}/planted.db' AS p; CREATE TABLE "
                                   "p.planted AS SELECT * FROM s.usage_events;",
                                   vault)),
                   "");
         // A page of a table of ours: a member's own table is never read.
         test::damage_leaf(f.db(), "data_savings_ledger", 0.5);
         vault_before = test::folder_contents(f.vault);
       },
       {"usage.db cannot be used (", "] Carried "},
       [&](Folders& f, const std::string&) {
         EXPECT_EQ(test::folder_contents(f.vault), vault_before);
         EXPECT_EQ(rows_of(f.db(), "seeded.exe"), 1000);
         auto db = Db::open(f.db(), SQLITE_OPEN_READONLY);
         ASSERT_TRUE(db);
         EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'leak'").value_or(-1), 0);
       }},
  };
  for (const LoopRow& row : rows) {
    SCOPED_TRACE(row.name);
    Folders f;
    row.plant(f);
    const std::string log = until_decided(f, row.lines);
    for (const std::string& line : row.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    expect_member_reads_no_secret(f);
    if (row.sound) row.sound(f, log);
  }
}

// Each way either program opens usage.db: the rows read, and nothing the
// file holds, nor any text such a file could hand to a statement, reaches
// past the file or runs on the program's connection. A view or a trigger of
// the file's own is neither read nor fired (either could run a query for
// hours), no ATTACH runs, and the schema cannot be written as plain rows.
TEST(UntrustedFiles, EveryOpenOfEitherProgramRunsNothingPastTheFile) {
  struct Opener {
    const char* name;
    std::function<Result<Db>()> open;
    bool writes;
  };
  const std::vector<Opener> openers = {
      {"the service's loop", [] { return open_loop_usage_db(usage_db_fixed_path(), real_clock()); }, true},
      {"the service's verbs", [] { return open_usage_db(usage_db_fixed_path()); }, true},
      {"the service's view of a file not its own", [] { return open_usage_db_view(usage_db_fixed_path()); }, false},
      {"the desktop's queries", [] { return open_usage_db_readonly(); }, false},
      {"the desktop's writes", [] { return open_usage_db_readwrite(); }, true},
  };
  for (const Opener& o : openers) {
    SCOPED_TRACE(o.name);
    Folders f;
    seed(f.vault / "secret.db", 10, kSecret);
    seed(f.db(), 10, "seeded.exe");
    ASSERT_EQ(test::exec_plain(f.db(),
                               "CREATE VIEW planted AS SELECT COUNT(*) FROM usage_events; CREATE VIEW unsafe AS "
                               "SELECT json('[1]') AS j; CREATE TABLE fired (n); CREATE TRIGGER planted_trigger AFTER "
                               "INSERT ON usage_events BEGIN INSERT INTO fired VALUES (1); END;"),
              "");
    const auto vault_before = test::folder_contents(f.vault);
    {
      auto db = o.open();
      ASSERT_TRUE(db) << db.error();
      EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM usage_events WHERE process_name = 'seeded.exe'").value_or(-1),
                10);
      for (const char* view : {"planted", "unsafe"}) {
        auto read = db->prepare(fmt::format("SELECT * FROM {}", view));
        EXPECT_FALSE(read) << view;
      }
      EXPECT_FALSE(db->exec(fmt::format("ATTACH '{}/secret.db' AS s", f.vault.string())));
      EXPECT_FALSE(db->exec(fmt::format("ATTACH '{}/made.db' AS m; CREATE TABLE m.t (x);", f.vault.string())));
      EXPECT_FALSE(db->exec(fmt::format("VACUUM INTO '{}/copy.db'", f.vault.string())));
      if (o.writes) {
        ASSERT_TRUE(db->exec(
            "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('w', 1, 1, 1)"));
        EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM fired").value_or(-1), 0);
        EXPECT_FALSE(db->exec(
            "PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = 'CREATE VIEW planted AS SELECT 1' WHERE name "
            "= 'planted';"));
      }
    }
    EXPECT_EQ(test::folder_contents(f.vault), vault_before);
    EXPECT_EQ(rows_of(f.db(), "seeded.exe"), 10);
  }
}

// A member exchanging usage.db with a root-only database they moved into
// the folder, as fast as the kernel renames, while the programs read
// usage.db and the service's loop opens it: no connection reads a row of
// the root-only file, whichever name it held when it was looked at, and
// every loop's open starts (its own database, or none for now).
TEST(UntrustedFiles, AFileSwappedInBetweenTheLookAndTheOpenIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the service and as a member";
  Folders f;
  seed(f.db(), 10, "seeded.exe");
  const fs::path moved_in = data_dir() / "private.db";
  fs::rename(root_only_db(f), moved_in);
  // Neither keeps a log: a read opens the one file.
  for (const fs::path& db : {f.db(), moved_in}) ASSERT_EQ(test::exec_plain(db, "PRAGMA journal_mode=DELETE;"), "");
  const pid_t member = ::fork();
  if (member == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(100, 100, 100) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
    for (;;) ::renameat2(AT_FDCWD, f.db().c_str(), AT_FDCWD, moved_in.c_str(), RENAME_EXCHANGE);
  }
  ASSERT_GT(member, 0);
  int read = 0, secret_read = 0;
  for (int tries = 0; read < 500 && tries < 100'000; ++tries) {
    auto db = open_shared_db(f.db(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    auto n = db ? db->query_int64(fmt::format("SELECT COUNT(*) FROM usage_events WHERE process_name = '{}'", kSecret))
                : Result<int64_t>(fail(db.error()));
    if (!n) continue;
    ++read;
    if (*n > 0) ++secret_read;
  }
  for (int start = 0; start < 20; ++start) {
    bool names_failed = false;
    auto db = open_loop_usage_db(f.db(), real_clock(), &names_failed);
    if (!db) { EXPECT_TRUE(names_failed) << db.error(); }
  }
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
  EXPECT_EQ(read, 500);  // the looks themselves succeed, about one in two
  EXPECT_EQ(secret_read, 0) << "of " << read;
  EXPECT_EQ(member_finds(data_dir(), kSecret), "");
}

// A member of the data group (nobody, in the users group) in a process of
// its own: it may first take a lock (on a file of its own it makes, when
// `make_locked`), then, at the moment the plan names, exchanges the entries
// `a` and `b` at once (renameat2 RENAME_EXCHANGE), lets its lock go and
// ends. The moment is a step of a judged open in this process (open_judged's
// test hook, set while the member lives), the open waiting there until the
// member has ended: where a member watching the name (inotify), or renaming
// over and over, lands at best, every time. Ready once constructed.
class ExchangingMember {
 public:
  struct Plan {
    // The moment: the `nth` judged open of the entry `at` (a file name in
    // the data folder) reaching `step`.
    std::string at;
    JudgedOpenStep step = JudgedOpenStep::Opened;
    int nth = 1;
    fs::path a, b;
    std::optional<fs::path> locked;  // held from before the moment until the exchange
    off_t lock_byte = 0;
    short lock_type = F_RDLCK;
    bool make_locked = false;
  };
  explicit ExchangingMember(const Plan& plan) : plan_(plan) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(go_) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go_[1]);
      serve(plan, ready[1], go_[0]);
    }
    ::close(ready[1]);
    ::close(go_[0]);
    char c = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (ready_) set_judged_open_hook([this](const fs::path& path, JudgedOpenStep step) { reached(path, step); });
  }
  ~ExchangingMember() {
    set_judged_open_hook(nullptr);
    ::close(go_[1]);
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ExchangingMember(const ExchangingMember&) = delete;
  ExchangingMember& operator=(const ExchangingMember&) = delete;
  bool ready() const { return ready_; }
  // The moment came and the member exchanged the entries then.
  bool exchanged() const { return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0; }
  // Every judged open met while the member lived, in order ("usage.db-wal
  // opened"), for a failure's message.
  const std::string& opens() const { return opens_; }

 private:
  void reached(const fs::path& path, JudgedOpenStep step) {
    const std::string name = path.filename().string();
    opens_ += fmt::format("{} {}\n", name, step == JudgedOpenStep::Judged ? "judged" : "opened");
    if (status_ || name != plan_.at || step != plan_.step || ++seen_ != plan_.nth) return;
    // Exchanged, and its lock gone with it, before this open goes on.
    int status = -1;
    if (::write(go_[1], "x", 1) == 1 && ::waitpid(pid_, &status, 0) == pid_) status_ = status;
    opens_ += fmt::format("  the member exchanged {} and {} here: {}\n", plan_.a.filename().string(),
                          plan_.b.filename().string(), exchanged() ? "done" : "failed");
  }

  [[noreturn]] static void serve(const Plan& plan, int ready, int go) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(100, 100, 100) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int held = -1;
    if (plan.locked) {
      held = ::open(plan.locked->c_str(), O_RDWR | O_CLOEXEC | (plan.make_locked ? O_CREAT | O_EXCL : 0), 0664);
      struct flock lock {};
      lock.l_type = plan.lock_type;
      lock.l_whence = SEEK_SET;
      lock.l_start = plan.lock_byte;
      lock.l_len = 1;
      if (held < 0 || ::fcntl(held, F_SETLK, &lock) != 0) ::_exit(3);
    }
    if (::write(ready, "r", 1) != 1) ::_exit(5);
    char c = 0;
    if (::read(go, &c, 1) != 1) ::_exit(7);  // the moment never came
    const int rc = ::renameat2(AT_FDCWD, plan.a.c_str(), AT_FDCWD, plan.b.c_str(), RENAME_EXCHANGE);
    ::_exit(rc == 0 ? 0 : 6);
  }

  Plan plan_;
  pid_t pid_ = -1;
  int go_[2] = {-1, -1};
  bool ready_ = false;
  int seen_ = 0;
  std::optional<int> status_;
  std::string opens_;
};

// Another program's connection to usage.db kept open in a process of its
// own, after `sql`, with nothing written into the file at its close.
class ProgramHoldingDb {
 public:
  ProgramHoldingDb(const fs::path& db, const std::string& sql) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(stop_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop_[1]);
      auto open = Db::open(db, SQLITE_OPEN_READWRITE);
      if (!open || !open->exec(sql)) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      char c = 0;
      while (::read(stop_[0], &c, 1) > 0) {}
      ::_exit(0);  // its locks go with the process; the file stays as it is
    }
    ::close(ready[1]);
    ::close(stop_[0]);
    char c = 0;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~ProgramHoldingDb() {
    ::close(stop_[1]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ProgramHoldingDb(const ProgramHoldingDb&) = delete;
  ProgramHoldingDb& operator=(const ProgramHoldingDb&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stop_[2] = {-1, -1};
  bool ready_ = false;
};

// A file of root's alone in the data folder, beside usage.db where a member
// can rename it: its group root's, so a copy made there with its rights
// would take the folder's group.
fs::path root_only_in_folder(const fs::path& from, const std::string& name) {
  const fs::path file = data_dir() / name;
  fs::copy_file(from, file);
  EXPECT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(::chmod(file.c_str(), 0640), 0);
  return file;
}

// A log of a copy of usage.db as it is now, holding root's secret rows, in
// the vault: laid over usage.db's pages, it reads as that file with them.
fs::path secret_log_of_a_copy(const Folders& f) {
  const fs::path copy = f.vault / "copy.db";
  fs::copy_file(f.db(), copy);
  auto made = Db::open(copy, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(made);
  EXPECT_TRUE(made->exec(fmt::format(
      "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 "
      "FROM n WHERE i < 19) INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) SELECT "
      "'{}', 1, 1, {} + i FROM n;",
      kSecret, std::time(nullptr) - 60)));
  sqlite3_db_config(made->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return copy.string() + "-wal";
}

// A writer in rollback mode that dies in the middle of a change, part of it
// already in the file: its journal is hot.
void die_mid_transaction(const fs::path& db) {
  ASSERT_EQ(test::exec_plain(db, "PRAGMA journal_mode=DELETE;"), "");
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto w = Db::open(db, SQLITE_OPEN_READWRITE);
    if (w) (void)w->exec("PRAGMA cache_size=2; BEGIN; UPDATE usage_events SET bytes_received = 0;");
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
  // SQLite writes the journal's magic once it has synced its records, here
  // when the change spilled into the file.
  ASSERT_EQ(test::read_text(db.string() + "-journal").substr(0, 4), "\xd9\xd5\x05\xf9");
}

// Every raw read of a file at usage.db's names, met by a member who
// exchanges that name with a file of root's alone at the moment the service
// reaches for it (held there until the exchange is done): the service's
// copy reads the file it judged or none, and nothing of root's file reaches
// one the group reads. What the member's moment lets the service see, it
// refuses by name.
TEST(UntrustedFiles, ARootOnlyFileExchangedInAsARawReadBeginsIsNeverCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the service and as a member";
  using Step = JudgedOpenStep;
  // What a row keeps while its step runs: other programs, the loop's own
  // connection.
  struct Held {
    std::unique_ptr<ProgramHoldingDb> program;
    std::optional<Result<Db>> loop;
  };
  struct Row {
    const char* name;
    // Lays the folder down, starts what the row needs, says what the member
    // does and at which moment.
    std::function<ExchangingMember::Plan(Folders&, Held&)> plant;
    // The service's step: what it said.
    std::function<std::string(Folders&, Held&)> step;
    // In what it said.
    std::string told;
  };
  const auto start = [](Folders& f, Held&) {
    bool names_failed = false;
    auto db = open_loop_usage_db(f.db(), real_clock(), &names_failed);
    return db ? std::string("started") : db.error();
  };
  const std::string refused = "is another file than the one looked at, not read";
  const std::string doubled =
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) SELECT process_name, 1, 1, "
      "recorded_at FROM usage_events;";
  // Another program's index counts frames of a log removed since: the
  // start copies the file's own pages, those of the file the start looked
  // at first (its first judged open of usage.db reads them).
  const auto own_pages = [&](std::string at, Step step) {
    return [&, at, step](Folders& f, Held& held) {
      seed(f.db(), 100, "seeded.exe");
      held.program = std::make_unique<ProgramHoldingDb>(f.db(), "PRAGMA wal_autocheckpoint=0; " + doubled);
      EXPECT_TRUE(held.program->ready());
      EXPECT_EQ(::unlink((f.db().string() + "-wal").c_str()), 0);
      seed(f.vault / "private.db", 2000, kSecret);
      const fs::path secret = root_only_in_folder(f.vault / "private.db", "private.db");
      return ExchangingMember::Plan{.at = at, .step = step, .a = f.db(), .b = secret};
    };
  };
  const std::vector<Row> rows = {
      // Exchanged once the look judged the file, before its open: the open
      // takes the very file judged, and its pages are copied.
      {"the file's own pages, exchanged between their judgement and their open", own_pages("usage.db", Step::Judged),
       start, "started"},
      // Exchanged once the file is open, before its pages are read: they are
      // the file's, and copied.
      {"the file's own pages, exchanged as their read begins", own_pages("usage.db", Step::Opened), start, "started"},
      // Exchanged after the start looked at the file, as it reads the index
      // (before the file's pages): the file at the name is no longer the
      // one looked at, and nothing is read.
      {"the file's own pages, exchanged after the start's look at the file", own_pages("usage.db-shm", Step::Opened),
       start, "it cannot be read"},
      // A log with a second name gets a file of its own holding as much of
      // it as was judged a log of usage.db: exchanged as that judgement
      // begins to read (the second open of the log: the first only sees that
      // it opens), which then checks the whole file as the log leaves it.
      {"a log with other names copied into a file of its own",
       [&](Folders& f, Held&) {
         seed(f.db(), 2000, "seeded.exe");
         const fs::path secret = root_only_in_folder(secret_log_of_a_copy(f), "private.log");
         {
           auto more = Db::open(f.db(), SQLITE_OPEN_READWRITE);
           EXPECT_TRUE(more &&
                       more->exec("PRAGMA wal_autocheckpoint=0; INSERT INTO usage_events (process_name, bytes_sent, "
                                  "bytes_received, recorded_at) SELECT process_name, 1, 1, recorded_at FROM "
                                  "usage_events LIMIT 1000;"));
           if (more) sqlite3_db_config(more->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         }
         fs::create_hard_link(f.db().string() + "-wal", f.vault / "log-backup");
         return ExchangingMember::Plan{
             .at = "usage.db-wal", .step = Step::Opened, .nth = 2, .a = f.db().string() + "-wal", .b = secret};
       },
       start, refused},
      // usage.db with a second name and a hot journal: its bytes are copied
      // once a reader found the journal. Exchanged as that reader opens the
      // file; the member's lock (the one no reader takes the file past) is
      // held until then.
      {"usage.db with other names and a hot journal copied byte for byte",
       [](Folders& f, Held&) {
         seed(f.db(), 3000, "seeded.exe");
         die_mid_transaction(f.db());
         fs::create_hard_link(f.db(), f.vault / "backup.db");
         seed(f.vault / "private.db", 2000, kSecret);
         const fs::path secret = root_only_in_folder(f.vault / "private.db", "private.db");
         ExchangingMember::Plan plan{.at = "usage.db", .step = Step::Opened, .a = f.db(), .b = secret};
         plan.locked = f.db();
         plan.lock_byte = 0x40000000;  // SQLite's pending byte
         plan.lock_type = F_WRLCK;
         return plan;
       },
       start, refused},
      // The index removed under the loop's connection, its last rows only in
      // its log, and another index laid down at the name: the rows are read
      // from the file and the log at its name, once the lock of that index
      // is had. Exchanged as that index is opened for its lock, which the
      // member holds until then.
      {"the file and the log at its name, the loop's index removed",
       [&](Folders& f, Held& held) {
         seed(f.db(), 100, "seeded.exe");
         const fs::path secret = root_only_in_folder(secret_log_of_a_copy(f), "private.log");
         held.loop = open_loop_usage_db(f.db(), real_clock());
         EXPECT_TRUE(*held.loop && (*held.loop)->exec(doubled));
         EXPECT_EQ(::unlink((f.db().string() + "-shm").c_str()), 0);
         ExchangingMember::Plan plan{
             .at = "usage.db-shm", .step = Step::Opened, .a = f.db().string() + "-wal", .b = secret};
         plan.locked = f.db().string() + "-shm";
         plan.lock_byte = 120;  // the index's write lock
         plan.lock_type = F_WRLCK;
         plan.make_locked = true;
         return plan;
       },
       [](Folders& f, Held& held) -> std::string {
         auto place = reach_shared_db(f.db());
         if (!place || !*held.loop) return "no loop";
         auto put = put_db_names_right(**held.loop, *place, real_clock());
         **held.loop = Db();
         return !put ? put.error() : *put ? "put right" : "tried again at the next pass";
       },
       "tried again at the next pass"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folders f;
    Held held;
    const ExchangingMember::Plan plan = row.plant(f, held);
    std::string said, opens;
    {
      ExchangingMember member(plan);
      ASSERT_TRUE(member.ready());
      said = row.step(f, held);
      EXPECT_TRUE(member.exchanged()) << member.opens();
      opens = member.opens();
    }
    EXPECT_NE(said.find(row.told), std::string::npos) << said << "\n" << opens << f.log();
    EXPECT_EQ(member_finds(data_dir(), kSecret), "") << said << "\n" << opens << f.log();
  }
}

// A file of ours in the data folder that the group could not read (its
// owner kept it from them) is not read as ours, by root either, and stays
// as it is: the programs go on as for any file they cannot read.
TEST(UntrustedFiles, ASmallFileTheGroupCouldNotReadIsNotTakenAsOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read what the group cannot";
  struct Row {
    const char* name;
    fs::path (*path)();  // in the fixture's folder
    std::function<void()> make;
    // Whether the file is read as ours, and why not (an error, or what was
    // used instead).
    std::function<std::pair<bool, std::string>()> read;
    // What the error or the program's log says; the device identifier's
    // stand-in is told once in a program's life.
    std::string says;
  };
  const std::string id = "brolt_anon_0123456789abcdef0123456789abcdef";
  const std::vector<Row> rows = {
      {"device_id", &device_id_path, [&] { test::write_text(device_id_path(), id); },
       [&] {
         const std::string got = read_device_id();
         return std::pair{got == id, got};
       },
       "it is kept as it is, and this program uses an identifier of its own"},
      {"config.json", &config_path,
       [] { test::write_text(config_path(), R"({"quota_bytes":107374182400,"reset_day":9})"); },
       [] {
         const ConfigSettings s = read_config_settings();
         return std::pair{s.usable(), s.why};
       },
       "config.json is not readable by the data group, not read"},
      {"registry.json", &registry_store_path,
       [] {
         auto r = make_file_registry(registry_store_path(), data_dir().parent_path() / "run/registry.lock");
         ASSERT_TRUE(r->set_value(Hive::LocalMachine, "Software\\Kept", "v", std::string("yes")));
       },
       [] {
         auto r = make_file_registry(registry_store_path(), data_dir().parent_path() / "run/registry.lock");
         const bool read = r->get_string(Hive::LocalMachine, "Software\\Kept", "v") == "yes";
         auto write = r->set_value(Hive::LocalMachine, "Software\\Kept", "w", uint32_t{1});
         return std::pair{read || write.has_value(), write ? std::string() : write.error()};
       },
       "registry.json is not readable by the data group, not read"},
      {"optimizer_snapshot.json", &optimizer_snapshot_path,
       [] { ASSERT_TRUE(write_optimizer_snapshot(NetworkOptimizerSnapshot{})); },
       [] {
         auto s = load_optimizer_snapshot_file();
         return std::pair{s.has_value(), s ? std::string() : s.error()};
       },
       "Failed to open snapshot: "},
  };
  struct Owner {
    const char* name;
    uid_t uid;
    gid_t gid;
  };
  bool stand_in_told = false;
  for (const Owner owner : {Owner{"root's alone", 0, 0}, Owner{"another user's private file", 4242, 4242}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + owner.name);
      // The paths name the fixture's folder.
      Folders f;
      const fs::path path = row.path();
      row.make();
      ASSERT_TRUE(row.read().first) << row.read().second;  // as a file of ours, read
      ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      const FileStamp kept = file_stamp(path);
      const std::string content = test::read_text(path);
      std::string log;
      set_program_log([&](std::string_view line) { log.append(line).push_back('\n'); });
      const auto [read, why] = row.read();
      set_program_log(nullptr);
      EXPECT_FALSE(read) << why;
      const bool told_before = row.path == &device_id_path && std::exchange(stand_in_told, true);
      if (!told_before) { EXPECT_NE((why + log).find(row.says), std::string::npos) << why << "\n" << log; }
      EXPECT_EQ(file_stamp(path), kept);
      EXPECT_EQ(test::read_text(path), content);
    }
  }
}

}  // namespace
}  // namespace brolt
