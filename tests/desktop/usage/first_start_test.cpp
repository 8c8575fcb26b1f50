// The first start of both programs on a machine, at the same moment: the
// service's start, in a process of its own, never fails because the desktop
// is laying down the new usage.db, and the desktop's first row stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "desktop/core/quota/quota_alerts.h"
#include "desktop/core/usage/start_maintenance.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// A process of its own that runs `body` once the pipe `go` is closed at its
// writing end, and writes what went wrong, if anything, to `report`.
pid_t start_at(const int go[2], int report, const std::function<std::string()>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(go[1]);
  char c;
  while (::read(go[0], &c, 1) > 0) {}
  const std::string failure = body();
  if (!failure.empty()) (void)!::write(report, failure.data(), failure.size());
  ::_exit(failure.empty() ? 0 : 1);  // nothing of the parent's is this process's to close
}

// The exit status, or nullopt when the process has not ended long after any
// start would (a hang): it is then killed.
std::optional<int> ended(pid_t pid) {
  int status = 0;
  if (!test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

using FirstStart = test::UsageDbTest;

TEST_F(FirstStart, TheServiceStartsBesideTheDesktopsFirstWriteAndItsRowStays) {
  constexpr int kRounds = 100;
  const int64_t cycle_start = static_cast<int64_t>(std::time(nullptr)) - 86400;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());

    int go[2], report[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(report), 0);
    // The loop's own start: it logs "Database init failed" and ends when this fails.
    const pid_t service = start_at(go, report[1], [] {
      auto db = open_loop_usage_db(usage_db_fixed_path(), real_clock());
      return db ? std::string() : db.error();
    });
    // The desktop's start, then its first write: the quota alert at 95%.
    const pid_t desktop = start_at(go, report[1], [&] {
      run_desktop_start_maintenance(real_clock());
      check_quota_alerts(nullptr, {cycle_start, 95.0, std::nullopt, 100ull << 30, 95ull << 30});
      return std::string();
    });
    ::close(go[0]);
    ::close(report[1]);
    ::close(go[1]);  // both go

    const auto service_status = ended(service);
    const auto desktop_status = ended(desktop);
    const std::string service_failure = read_all(report[0]);
    ::close(report[0]);
    ASSERT_EQ(service_status, 0) << service_failure;
    ASSERT_EQ(desktop_status, 0);

    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM quota_alert_history WHERE cycle_start_ts = " +
                             std::to_string(cycle_start) + " AND notified_90 = 1"),
              1);
    auto mode = db->prepare("PRAGMA journal_mode;");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->col_text(0), "wal");
    for (const auto& e : fs::directory_iterator(data_dir()))
      EXPECT_FALSE(e.path().filename().string().starts_with("usage.db.corrupt-")) << e.path();
  }
  RecordProperty("rounds", kRounds);
}

}  // namespace
}  // namespace brolt
