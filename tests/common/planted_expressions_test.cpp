// What a member of the data group can plant in a shared database to make
// reading it cost: no CHECK of the file is ever evaluated, a check for damage
// ends by its bound with no finding (and still finds a damaged page), and the
// program's stop ends every statement, a wait for a lock too, while its last
// writes still run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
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

// A generated column a check for damage must evaluate for each row: the
// check ends by its bound and finds nothing, and a damaged page the same
// file holds is still found, as it is in a file without the column.
TEST_F(PlantedExpressions, AChecksTimeIsBoundedAndADamagedPageIsStillFound) {
  struct Case {
    const char* name;
    bool costly, damaged;
  };
  for (const Case c : {Case{"the costly column", true, false}, Case{"a zeroed page beside it", true, true},
                       Case{"a zeroed page alone", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    make_db();
    if (c.costly) test::plant_costly_generated_column(path_);
    if (c.damaged) test::damage_table_page(path_, "usage_events", 0.5, test::PageDamage::Zeroed);

    auto db = Db::open(path_, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db) << db.error();
    db->bound_checks(1s);
    std::optional<std::string> found;
    ASSERT_TRUE(ends([&] { found = db->find_damage(); })) << "the check was not bounded";
    EXPECT_EQ(found.has_value(), c.damaged) << found.value_or("");
    EXPECT_EQ(db->damaged(), c.damaged);
    EXPECT_EQ(db->check_ran_out(), !c.damaged);
    if (c.damaged) continue;
    found = "not checked";
    ASSERT_TRUE(ends([&] { found = db->find_damage_in("member_cache"); })) << "the table's check was not bounded";
    EXPECT_EQ(found, std::nullopt);
    EXPECT_TRUE(db->check_ran_out());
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

// One step of SQLite's that outlasts its end (a file's own expression for one
// row) shows as an overdue call until it ends.
TEST_F(PlantedExpressions, AStepThatOutlastsItsEndShowsAsOverdue) {
  make_db(10);
  test::plant_costly_generated_column(path_);
  auto db = Db::open(path_, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  // An interrupt can land in the few steps before the expression's: tried
  // again then.
  bool seen = false;
  for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
    auto step = std::async(std::launch::async, [&] {
      StatementBound bound(*db, 20ms);
      return db->query_int64("SELECT length(printf('%.*c', 30000000 + a * 0, 'x')) FROM member_cache LIMIT 1");
    });
    while (step.wait_for(20ms) != std::future_status::ready) seen = seen || db_overdue_call() > 0ms;
    (void)step.get();
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(db_overdue_call(), 0ms);
}

// The program's stop, in a process of its own (it holds for the rest of the
// process): a check and a wait for a lock end; the stop's last writes run
// for their while, and statements end again after it.
TEST_F(PlantedExpressions, TheProgramsStopEndsEveryStatementButItsLastWrites) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  make_db();
  test::plant_costly_generated_column(path_);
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
