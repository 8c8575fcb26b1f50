// The desktop's start trim, a process of its own, beside the service's
// replace of a damaged usage.db: the trim goes on deleting old rows in the
// damaged file after the new file read it and before the exchange, moving
// their bytes into that file's retention sums. What the carrying then finds
// gone goes into the new file's retention sums at its end, so all time loses
// no row but the damaged leaf's, whoever trimmed meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "desktop/core/usage/usage_db_access.h"
#include "service/usage_db.h"
#include "service/usage_db_fresh.h"
#include "service/usage_db_salvage.h"
#include "tests/support/big_usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/desktop_answers.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kDay = 86400;
constexpr const char* kBytes = "COALESCE(SUM(bytes_sent + bytes_received), 0)";

int64_t query(Db& db, const std::string& sql) { return db.query_int64(sql).value_or(-1); }

// Retention's sums; none before its first run.
int64_t pruned(Db& db) {
  if (query(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'pruned_usage'") == 0) return 0;
  return query(db, fmt::format("SELECT {} FROM pruned_usage", kBytes));
}

// What all time reads: the rows and retention's sums.
int64_t all_time(Db& db) { return query(db, fmt::format("SELECT {} FROM usage_events", kBytes)) + pruned(db); }

// The desktop: once a byte comes on `go_fd`, its start upkeep and trim of
// the rows before `cutoff`, as the program runs them. On `report_fd` the
// rows the upkeep's first batch deleted, then all the trim deleted (-1: no
// trim ran).
[[noreturn]] void desktop_trim(int go_fd, int report_fd, int64_t cutoff) {
  char go = 0;
  if (::read(go_fd, &go, 1) != 1) ::_exit(1);
  auto run = usage_db_upkeep([&](Db&) { return std::optional<int64_t>(cutoff); });
  int64_t deleted = run ? run->deleted() : -1;
  if (::write(report_fd, &deleted, sizeof deleted) != sizeof deleted) ::_exit(1);
  if (run) usage_db_trim(*run, real_clock());
  deleted = run ? run->deleted() : -1;
  if (::write(report_fd, &deleted, sizeof deleted) != sizeof deleted) ::_exit(1);
  ::_exit(0);
}

struct TrimCase {
  const char* what;
  // Begun, its first batch committed, before the service reads the file;
  // else begun once the new file is laid down, before the exchange.
  bool under_way;
};

// A file above the size the desktop's upkeep checks whole (whose damage its
// trim never meets, among the live cycle's rows), set aside by the service
// while the desktop trims a third of its rows in batches.
TEST(TrimBesideFreshDb, NoUsageRowIsLostToTheDesktopsTrim) {
  set_service_log_echo(false);
  const test::BigUsageDb& big = test::big_usage_db();
  const int64_t cutoff = big.first_at + 60 * kDay;
  for (const TrimCase& c : {TrimCase{"a trim under way when the service reads the file", true},
                            TrimCase{"a trim begun after the new file is laid down", false}}) {
    SCOPED_TRACE(c.what);
    test::DataDirFixture data;
    test::write_text(data_dir() / "config.json",
                     fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", big.reset_day));
    const fs::path usage_db = usage_db_fixed_path();
    test::copy_big_usage_db(usage_db);
    const std::vector<int64_t> lost = test::damage_table_page(usage_db, "usage_events", 0.97, test::PageDamage::Zeroed);
    ASSERT_FALSE(lost.empty());
    int64_t want = 0;
    {
      auto whole = Db::open(big.file, SQLITE_OPEN_READONLY);
      ASSERT_TRUE(whole);
      std::string ids;
      for (int64_t id : lost) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      want = all_time(*whole) - query(*whole, fmt::format("SELECT {} FROM usage_events WHERE id IN ({})", kBytes, ids));
      ASSERT_GT(query(*whole, fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at < {}", cutoff)), 10'000);
    }

    int go[2], report[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t desktop = ::fork();
    ASSERT_GE(desktop, 0);
    if (desktop == 0) {
      ::close(go[1]);
      ::close(report[0]);
      desktop_trim(go[0], report[1], cutoff);
    }
    ::close(go[0]);
    ::close(report[1]);
    bool ended = false;
    const auto desktop_ended = [&] {
      int status = 0;
      if (!ended && ::waitpid(desktop, &status, WNOHANG) == desktop)
        ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      return ended;
    };
    const auto start_trim = [&] { return ::write(go[1], "g", 1) == 1; };
    int64_t first_batch = -1;
    if (c.under_way) {
      ASSERT_TRUE(start_trim());
      ASSERT_EQ(::read(report[0], &first_batch, sizeof first_batch), static_cast<ssize_t>(sizeof first_batch));
      ASSERT_GT(first_batch, 0) << "the upkeep deleted nothing";
    }

    // The service: between the lay-down and the exchange, the trim goes on,
    // or begins, until it ends.
    bool desktop_done = false;
    set_fresh_db_step_hook([&](FreshDbStep step) {
      if (step != FreshDbStep::Built) return;
      if (!c.under_way && !start_trim()) return;
      desktop_done = test::eventually(desktop_ended, 120s);
    });
    FakeClock clock(big.now);
    auto place = reach_shared_db(usage_db);
    ASSERT_TRUE(place) << place.error();
    const CarryStart start{big.now - 62 * kDay, 500ms, 1ms};
    auto moved = replace_with_fresh_db(*place, FreshDbCase{"a page found damaged", true, {}, start}, clock);
    set_fresh_db_step_hook({});
    if (!desktop_done) ::kill(desktop, SIGKILL);
    ASSERT_TRUE(desktop_done) << "the desktop's trim did not end";
    ASSERT_TRUE(moved) << moved.error();
    ASSERT_TRUE(*moved);
    if (!c.under_way) {
      ASSERT_EQ(::read(report[0], &first_batch, sizeof first_batch), static_cast<ssize_t>(sizeof first_batch));
    }
    int64_t trimmed = -1;
    ASSERT_EQ(::read(report[0], &trimmed, sizeof trimmed), static_cast<ssize_t>(sizeof trimmed));
    // Rows went after the lay-down read the file.
    EXPECT_GT(trimmed, c.under_way ? first_batch : 0);
    ::close(go[1]);
    ::close(report[0]);

    auto fresh = open_usage_db(usage_db);
    ASSERT_TRUE(fresh) << fresh.error();
    auto carrying = Carrying::take_up(*fresh, *place, start);
    ASSERT_TRUE(carrying);
    while (carrying->step(*fresh)) std::this_thread::sleep_for(carrying->rest());
    ASSERT_EQ(query(*fresh, "SELECT COUNT(*) FROM carried_from"), 0);
    EXPECT_EQ(query(*fresh,
                    "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('uncarried_usage_minutes', "
                    "'uncarried_usage_hours', 'carried_usage_hours')"),
              0);
    EXPECT_EQ(all_time(*fresh), want);
    // What the trim moved into the retention sums of the file set aside is
    // what the new file's got: the bytes of the rows it deleted, once.
    auto aside = Db::open(data_dir() / **moved, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(aside);
    EXPECT_EQ(pruned(*aside), pruned(*fresh));
    *aside = Db();
    *fresh = Db();
    auto answers = test::desktop_answers(data, test::kQuotaAndTotals, big.now);
    ASSERT_TRUE(answers.contains(2));
    EXPECT_EQ(answers[2]["lifetime_bytes"].get<int64_t>(), want);
  }
}

}  // namespace
}  // namespace brolt
