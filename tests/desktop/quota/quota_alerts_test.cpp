/*
 * Checks that quota alerts fire at 80 and 90 percent, at most once each per billing cycle. What
 * has been shown is kept in quota_alert_history, in a row keyed by the cycle's start. The tests
 * arrange that row, run check_quota_alerts, then compare the toasts the notifier recorded with the
 * row left behind. The last two race threads, then two processes, over one database and expect a
 * single toast.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/core/quota/quota_alerts.h"
#include "platform/testing/recording_notifier.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr int64_t kCycle = 1'748'736'000;

class QuotaAlertsTest : public test::UsageDbTest {
 protected:
  // With a quota of 100 GiB the percentage is also the number of GiB used, so 95 means 95 GiB.
  QuotaAlertInput input(double percent) {
    return QuotaAlertInput{kCycle, percent, "capped", 100 * kGiB, static_cast<uint64_t>(percent * kGiB)};
  }
  // Gives nothing when the query cannot be prepared, as with a missing table, when the step fails,
  // or when the cycle has no row. An expectation of no row accepts each of these.
  std::optional<std::pair<int64_t, int64_t>> row() {
    Db db = make_db();
    auto st = db.prepare("SELECT notified_80, notified_90 FROM quota_alert_history WHERE cycle_start_ts = ?1");
    if (!st) return std::nullopt;
    st->bind(1, kCycle);
    auto r = st->step();
    if (!r || !*r) return std::nullopt;
    return std::pair{st->col_int64(0), st->col_int64(1)};
  }
  // Creates the table itself, since a case may arrange its row before the first alert check has
  // run.
  void set_row(int64_t n80, int64_t n90) {
    Db db = make_db();
    ASSERT_TRUE(db.exec(kQuotaAlertTableForTest));
    auto st = db.prepare("INSERT OR REPLACE INTO quota_alert_history VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(st.has_value());
    st->bind_all(kCycle, n80, n90);
    ASSERT_TRUE(st->run());
  }
  static constexpr const char* kQuotaAlertTableForTest =
      "CREATE TABLE IF NOT EXISTS quota_alert_history (cycle_start_ts INTEGER PRIMARY KEY, "
      "notified_80 INTEGER DEFAULT 0, notified_90 INTEGER DEFAULT 0)";
  test::RecordingNotifier notifier_;
};

// Crossing 90 marks both thresholds but shows the higher toast alone. That is why 85 stays silent
// after {1, 1}, while {0, 1} still lets the 80 alert through and ends as {1, 1}.
TEST_F(QuotaAlertsTest, ThresholdsFireOncePerCycle) {
  struct Case {
    double percent;
    std::optional<std::pair<int64_t, int64_t>> before;
    const char* title;  // nullptr: no toast
    std::optional<std::pair<int64_t, int64_t>> after;
  };
  using P = std::pair<int64_t, int64_t>;
  const std::vector<Case> cases = {
      {79.99, std::nullopt, nullptr, std::nullopt},
      {80.0, std::nullopt, "Brolt Quota Alert (80%)", P{1, 0}},
      {95.0, std::nullopt, "Brolt Quota Warning (90%)", P{1, 1}},
      {95.0, P{1, 0}, "Brolt Quota Warning (90%)", P{1, 1}},
      {95.0, P{1, 1}, nullptr, P{1, 1}},
      {85.0, P{1, 1}, nullptr, P{1, 1}},
      {85.0, P{0, 1}, "Brolt Quota Alert (80%)", P{1, 1}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::error_code ec;
    // Each case starts from a deleted database, or the row of one case would silence the next.
    fs::remove(db_path(), ec);
    { Db fresh = make_db(); }
    if (c.before) set_row(c.before->first, c.before->second);
    test::RecordingNotifier notifier;
    check_quota_alerts(&notifier, input(c.percent));
    auto shown = notifier.shown();
    if (c.title) {
      ASSERT_EQ(shown.size(), 1u) << "case " << i;
      EXPECT_EQ(shown[0].first, c.title) << "case " << i;
    } else {
      EXPECT_TRUE(shown.empty()) << "case " << i;
    }
    EXPECT_EQ(row(), c.after) << "case " << i;
  }
}

TEST_F(QuotaAlertsTest, NoQuotaOrAnUnmeteredModeDoesNothing) {
  QuotaAlertInput in = input(99);
  in.quota_bytes = 0;
  check_quota_alerts(&notifier_, in);
  EXPECT_FALSE(fs::exists(db_path()));  // not even opened
  // Modes are matched with outer spaces trimmed and letter case ignored.
  for (const char* mode : {" UNMETERED ", "Unlimited", "uncapped"}) {
    in = input(99);
    in.broadband_mode = mode;
    check_quota_alerts(&notifier_, in);
  }
  EXPECT_TRUE(notifier_.shown().empty());
  EXPECT_FALSE(fs::exists(db_path()));
}

TEST_F(QuotaAlertsTest, MissingDatabaseIsCreatedAndTheAlertFires) {
  check_quota_alerts(&notifier_, QuotaAlertInput{kCycle, 80.0, std::nullopt, 100 * kGiB, 80 * kGiB});
  ASSERT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(notifier_.shown()[0].second, "You have reached 80.0% of your monthly data quota (80.0 GB / 100.0 GB).");
  Db db = make_db();
  EXPECT_TRUE(db.has_column("data_savings_ledger", "is_estimate"));
  EXPECT_EQ(row(), (std::pair<int64_t, int64_t>{1, 0}));
}

// The row is marked even though delivery failed, so a later check does not try again. The recorder
// keeps the failed attempt: one entry for 91, none for 92.
TEST_F(QuotaAlertsTest, AFailedToastStillCountsAsNotified) {
  notifier_.fail_with("no notification service");
  check_quota_alerts(&notifier_, input(91));
  check_quota_alerts(&notifier_, input(92));
  EXPECT_EQ(notifier_.shown().size(), 1u);
  EXPECT_EQ(row(), (std::pair<int64_t, int64_t>{1, 1}));
}

// 85 GiB plus a twentieth, cut to whole bytes, is just under 85.05 and prints as 85.0.
TEST(QuotaAlertBody, OneDecimalEverywhere) {
  EXPECT_EQ(quota_alert_body(85.04, kGiB * 85 + kGiB / 20, 100 * kGiB),
            "You have reached 85.0% of your monthly data quota (85.0 GB / 100.0 GB).");
}

TEST_F(QuotaAlertsTest, OverlappingChecksShowOneToast) {
  { Db fresh = make_db(); }
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { check_quota_alerts(&notifier_, input(95)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(notifier_.shown().size(), 1u);
}

TEST_F(QuotaAlertsTest, OverlappingChecksInTwoProcessesShowOneToast) {
  { Db fresh = make_db(); }
  // A child process races this one; the immediate transaction keeps them apart.
  for (int round = 0; round < 5; round++) {
    Db db = make_db();
    // The delete may fail only while the table does not exist yet, which leaves the round equally
    // empty.
    ASSERT_TRUE(db.exec("DELETE FROM quota_alert_history").has_value() ||
                !db.has_column("quota_alert_history", "notified_80"));
    test::RecordingNotifier here;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child hands its toast count back as its exit status, and _exit keeps it from running on
    // into the parent's remaining tests.
    if (pid == 0) {
      test::RecordingNotifier there;
      check_quota_alerts(&there, input(95));
      ::_exit(static_cast<int>(there.shown().size()));
    }
    check_quota_alerts(&here, input(95));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Either process may win the race, so only the sum of both counts is fixed.
    EXPECT_EQ(here.shown().size() + static_cast<size_t>(WEXITSTATUS(status)), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace brolt
