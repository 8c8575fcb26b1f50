// What a member of the data group can plant in a shared database to make
// reading it cost: no CHECK of the file is ever evaluated, a check for damage
// ends by its bound with no finding (and still finds a damaged page), and the
// program's stop ends every statement, a wait for a lock too, while its last
// writes still run.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "common/sqlite.h"
#include "common/usage_schema.h"
#include "tests/support/child_process.h"
#include "tests/support/costly_schema.h"
#include "tests/support/damaged_db.h"
#include "tests/support/plain_sqlite.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Far longer than any bounded read of these files takes; a read that has not
// ended by then is one that was never bounded.
constexpr auto kHang = 120s;

class PlantedExpressions : public ::testing::Test {
 protected:
  fs::path make_db(int rows = 2000) {
    auto db = Db::open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec(kUsageSchemaSql));
    test::add_usage_rows(*db, rows, 1'700'000'000);
    return path_;
  }

  // Runs `read` on a thread of its own; false when it has not ended within
  // kHang (said at once; it then still runs to its end before the test goes
  // on).
  template <class F>
  static bool ends(F&& read) {
    auto done = std::async(std::launch::async, std::forward<F>(read));
    if (done.wait_for(kHang) == std::future_status::ready) return true;
    ADD_FAILURE() << "still under way after " << kHang.count() << " s";
    return false;
  }

  test::TempDir dir_;
  fs::path path_ = dir_ / "usage.db";
};

// A CHECK a member wrote into the file's schema is no rule of ours: a row it
// refuses is no damage, a write of ours it would refuse goes in, and one
// that builds 400 MB per row costs nothing.
TEST_F(PlantedExpressions, NoCheckOfTheFileIsEvaluated) {
  make_db();
  ASSERT_EQ(test::exec_plain(path_, "CREATE TABLE member_rule (a INTEGER); INSERT INTO member_rule VALUES (0);"), "");
  ASSERT_EQ(test::plant_schema_text(path_, "member_rule", "CREATE TABLE member_rule (a INTEGER CHECK (a > 0))"), "");
  ASSERT_EQ(test::plant_schema_text(path_, "system_info",
                                    "CREATE TABLE system_info (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at "
                                    "INTEGER NOT NULL, CHECK (key <> 'device'))"),
            "");
  test::plant_costly_check(path_);

  auto db = Db::open(path_, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->exec("INSERT INTO system_info VALUES ('device', 'x', 1)"));
  std::optional<std::string> found = "not checked";
  ASSERT_TRUE(ends([&] { found = db->find_damage(); })) << "the CHECKs were evaluated";
  EXPECT_EQ(found, std::nullopt);
  EXPECT_FALSE(db->check_ran_out());
  EXPECT_FALSE(db->damaged());
}

// A check for damage reads the programs' own tables alone, within the
// programs' limits: a member's table whose text passes them is a schema the
// programs cannot read (damage, found at once), a costly column given to one
// of ours ends by the check's bound over many rows (each costs little within
// the limits), one the limits make NULL is damage found, and a damaged page
// is found beside any of them.
TEST_F(PlantedExpressions, AChecksTimeIsBoundedAndADamagedPageIsStillFound) {
  enum class Plant { None, MemberTable, OurTableNulls, OurTableSlow };
  struct Case {
    const char* name;
    Plant plant;
    bool zeroed;
    bool found, ran_out;
  };
  for (const Case c : {Case{"a member's table of costly expressions", Plant::MemberTable, false, true, false},
                       Case{"a zeroed page beside it", Plant::MemberTable, true, true, false},
                       Case{"the costly column given to usage_events", Plant::OurTableNulls, false, true, false},
                       Case{"a column of every term a statement takes", Plant::OurTableSlow, false, false, true},
                       Case{"a zeroed page beside that", Plant::OurTableSlow, true, true, false},
                       Case{"a zeroed page alone", Plant::None, true, true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    make_db(c.plant == Plant::OurTableSlow ? 40000 : 2000);
    // Before the plant: the damage is made through a connection of ours.
    if (c.zeroed) test::damage_table_page(path_, "usage_events", 0.5, test::PageDamage::Zeroed);
    if (c.plant == Plant::MemberTable) test::plant_costly_generated_column(path_);
    if (c.plant == Plant::OurTableSlow) test::plant_slow_usage_column(path_);
    if (c.plant == Plant::OurTableNulls) {
      ASSERT_EQ(test::plant_schema_text(path_, "usage_events",
                                        "CREATE TABLE usage_events (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                        "process_name TEXT NOT NULL, bytes_sent INTEGER NOT NULL, bytes_received "
                                        "INTEGER NOT NULL, recorded_at INTEGER NOT NULL, member_sum INTEGER AS " +
                                            test::costly_sum("id", 40) + " NOT NULL)"),
                "");
    }

    auto db = Db::open(path_, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db) << db.error();
    db->bound_checks(1s);
    std::optional<std::string> found;
    ASSERT_TRUE(ends([&] { found = db->find_damage(); })) << "the check was not bounded";
    EXPECT_EQ(found.has_value(), c.found) << found.value_or("");
    EXPECT_EQ(db->damaged(), c.found);
    EXPECT_EQ(db->check_ran_out(), c.ran_out);
  }
}

// A bound ends a wait for another program's lock too, and holds nothing of
// the connection afterwards.
TEST_F(PlantedExpressions, ABoundEndsAWaitForALockAndThenLetsGo) {
  make_db(10);
  auto holder = Db::open(path_, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  auto db = Db::open(path_, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->busy_timeout(static_cast<int>(std::chrono::milliseconds(kHang).count())));
  ASSERT_TRUE(ends([&] {
    StatementBound bound(*db, 300ms);
    EXPECT_FALSE(db->exec("BEGIN IMMEDIATE"));
  })) << "the wait outlived its bound";
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_TRUE(db->exec("BEGIN IMMEDIATE; INSERT INTO system_info VALUES ('k', 'v', 1); COMMIT;"));
  EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM system_info").value_or(-1), 1);
}

// A function of the test's own that holds its call until let go: one step
// of SQLite's that no interrupt ends, as a file's expression for one row
// was before the limits.
struct HeldCall {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false, released = false;

  void install(Db& db) {
    ASSERT_EQ(sqlite3_create_function_v2(
                  db.raw(), "held_call", 0, SQLITE_UTF8, this,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                    auto* self = static_cast<HeldCall*>(sqlite3_user_data(ctx));
                    std::unique_lock lock(self->mu);
                    self->entered = true;
                    self->changed.notify_all();
                    self->changed.wait(lock, [self] { return self->released; });
                    sqlite3_result_int(ctx, 1);
                  },
                  nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void wait_entered() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return entered; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
};

// One step of SQLite's that outlasts its end shows as an overdue call until
// it ends.
TEST_F(PlantedExpressions, AStepThatOutlastsItsEndShowsAsOverdue) {
  make_db(10);
  auto db = Db::open(path_, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  HeldCall held;
  held.install(*db);
  auto step = std::async(std::launch::async, [&] {
    StatementBound bound(*db, 20ms);
    return db->query_int64("SELECT held_call()");
  });
  held.wait_entered();
  EXPECT_TRUE(test::eventually([] { return db_overdue_call() > 0ms; }, kHang));
  held.release();
  (void)step.get();
  EXPECT_EQ(db_overdue_call(), 0ms);
}

// A call under way when the program stops is overdue from the stop, not from
// its start: a step long begun (a checkpoint at the stop, say) is not ended
// at once as though it had run on past the stop all that while.
TEST_F(PlantedExpressions, ACallIsOverdueFromTheStopNotFromItsStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_db(10);
  const auto in_a_stopped_program = [&] {
    auto db = Db::open(path_, SQLITE_OPEN_READONLY);
    if (!db) std::_Exit(2);
    HeldCall held;
    held.install(*db);
    auto step = std::async(std::launch::async, [&] { return db->query_int64("SELECT held_call()"); });
    held.wait_entered();
    // The call has run for a second before the stop.
    std::this_thread::sleep_for(1s);
    const auto stopped = std::chrono::steady_clock::now();
    stop_db_statements();
    const auto overdue = db_overdue_call();
    const auto since_stop = std::chrono::steady_clock::now() - stopped;
    held.release();
    (void)step.get();
    if (overdue > since_stop) {
      std::fprintf(stderr, "overdue %lld ms, %lld ms after the stop\n", static_cast<long long>(overdue.count()),
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since_stop).count()));
      std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(in_a_stopped_program(), ::testing::ExitedWithCode(0), "");
}

// The program's stop, in a process of its own (it holds for the rest of the
// process): a check and a wait for a lock end; the stop's last writes run
// for their while, and statements end again after it.
TEST_F(PlantedExpressions, TheProgramsStopEndsEveryStatementButItsLastWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_db(40000);
  test::plant_slow_usage_column(path_);
  const auto in_a_stopped_program = [&] {
    const auto expect = [](bool ok, const char* what) {
      if (ok) return;
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    };
    auto holder = Db::open(path_, SQLITE_OPEN_READWRITE);
    expect(holder && holder->exec("BEGIN IMMEDIATE"), "no lock held");
    auto checker = Db::open(path_, SQLITE_OPEN_READONLY);
    auto waiter = Db::open(path_, SQLITE_OPEN_READWRITE);
    expect(checker && waiter, "no connection");
    checker->bound_checks(kHang);
    (void)waiter->busy_timeout(static_cast<int>(std::chrono::milliseconds(kHang).count()));
    auto check = std::async(std::launch::async, [&] { return checker->find_damage(); });
    auto wait = std::async(std::launch::async, [&] { return waiter->exec("BEGIN IMMEDIATE").has_value(); });
    stop_db_statements();
    expect(db_statements_stopped(), "not stopped");
    expect(check.wait_for(kHang) == std::future_status::ready, "the check went on");
    expect(!check.get() && checker->check_ran_out() && !checker->damaged(), "the stopped check found something");
    expect(wait.wait_for(kHang) == std::future_status::ready && !wait.get(), "the wait for the lock went on");

    allow_db_statements_for(kHang);
    expect(holder->exec("ROLLBACK").has_value(), "the holder's transaction could not end");
    expect(waiter->exec("INSERT INTO system_info VALUES ('last', 'write', 1)").has_value(), "no last write");
    expect(checker->query_int64("SELECT COUNT(*) FROM system_info").value_or(-1) == 1, "no last read");
    allow_db_statements_for(0ms);
    expect(!checker->query_int64("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT MAX(i) FROM n")
                .has_value(),
           "a statement after the last writes ran on");
    std::_Exit(0);
  };
  EXPECT_EXIT(in_a_stopped_program(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brolt
