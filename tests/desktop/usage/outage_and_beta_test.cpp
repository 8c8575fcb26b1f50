/*
 * Tests the desktop's outage notices and beta signals against a usage.db the fixture provides. The
 * code under test is given no connection: it finds the database itself, so each test first writes
 * rows through its own Db and then calls the loaders. Time is passed in as a plain number, which
 * keeps window limits exact. Several cases depend on order, since they check the answer before a
 * database, table, row or report file exists and again afterwards.
 */
#include <gtest/gtest.h>

#include "desktop/core/usage/beta_signals.h"
#include "desktop/core/usage/outage_notices.h"
#include "desktop/core/usage/usage_db_access.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

constexpr int64_t kNow = 1'750'000'000;

class OutageTest : public test::UsageDbTest {
 protected:
  // The checks here are EXPECT because gtest's ASSERT macros need a function returning void, and
  // this one returns the Db.
  Db db_with_outages() {
    Db db = make_db();
    EXPECT_TRUE(
        db.exec("CREATE TABLE IF NOT EXISTS outage_reports_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "device_id TEXT NOT NULL, isp TEXT, city TEXT, district TEXT, country TEXT, issue_type TEXT NOT NULL, "
                "reported_at INTEGER NOT NULL, response_status TEXT NOT NULL, dismissed INTEGER NOT NULL DEFAULT 0)"));
    return db;
  }
  // Returns the new row's id for later dismissal. City, district and country are left out and so
  // stay NULL, and dismissed takes its default of 0.
  static int64_t report(Db& db, int64_t at, const std::string& status) {
    auto st = db.prepare(
        "INSERT INTO outage_reports_history (device_id, isp, issue_type, reported_at, response_status) "
        "VALUES ('dev', 'ISP', 'Total Blackout', ?1, ?2)");
    EXPECT_TRUE(st.has_value());
    st->bind_all(at, status);
    EXPECT_TRUE(st->run().has_value());
    return db.last_insert_rowid();
  }
};

TEST_F(OutageTest, NoticeWindowIsTwoHours) {
  Db db = db_with_outages();
  // The window is 7200 seconds: a report 7201 seconds old gives no notice, one 7199 seconds old
  // does.
  report(db, kNow - 7201, "SUCCESS");
  EXPECT_FALSE(load_latest_outage_notification(kNow).has_value());
  int64_t id = report(db, kNow - 7199, "HTTP_503 Service Unavailable");
  auto n = load_latest_outage_notification(kNow);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->id, id);
  EXPECT_EQ(n->response_status, "HTTP_503 Service Unavailable");
  EXPECT_EQ(n->isp, "ISP");
  EXPECT_EQ(n->city, std::nullopt);
  EXPECT_FALSE(n->dismissed);
  EXPECT_EQ(n->message.size(), 87u);
  EXPECT_EQ(n->formatted_time, "");
}

TEST_F(OutageTest, DismissingTheNewerRevealsTheOlder) {
  Db db = db_with_outages();
  int64_t older = report(db, kNow - 600, "RETRACTED");
  int64_t newer = report(db, kNow - 60, "ERR: timed out");
  EXPECT_EQ(load_latest_outage_notification(kNow)->id, newer);
  ASSERT_TRUE(dismiss_outage(newer).has_value());
  EXPECT_EQ(load_latest_outage_notification(kNow)->id, older);
  EXPECT_EQ(load_latest_outage_notification(kNow)->response_status, "RETRACTED");
  EXPECT_TRUE(dismiss_outage(987654).has_value());  // an unknown id is fine
}

TEST_F(OutageTest, NoDatabaseMeansNoNoticeAndANoOpDismissal) {
  // Must run before any make_db(): the dismissal has to succeed without creating the file.
  EXPECT_TRUE(dismiss_outage(1).has_value());
  EXPECT_FALSE(fs::exists(db_path()));
  OutageDetectorStatus status = outage_detector_status("brolt_anon_x", kNow);
  EXPECT_EQ(status.device_id, "brolt_anon_x");
  EXPECT_FALSE(status.active_notification.has_value());
  // A database without the table: still no notice, and the update fails.
  { Db db = make_db(); }
  EXPECT_FALSE(load_latest_outage_notification(kNow).has_value());
  auto r = dismiss_outage(1);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(r.error().rfind("Failed to update outage dismissal: ", 0), 0u) << r.error();
}

TEST_F(OutageTest, BetaSignalsCountWhatIsThere) {
  test::TempDir downloads;
  // The second source fails, and the collection must still give a full answer.
  BetaSignalSources sources{[] { return Result<bool>(true); }, [] { return Result<bool>(fail("no NM")); },
                            downloads.path()};
  BetaSignals none = collect_beta_signals(sources);
  EXPECT_EQ(none.usage_events_count + none.ping_samples_count + none.quota_alert_count, 0);
  EXPECT_EQ(none.telemetry_span_hours, 0.0);
  EXPECT_TRUE(none.autostart_active);
  EXPECT_FALSE(none.metered_mode_active);
  EXPECT_TRUE(none.log_shipping_active);
  EXPECT_FALSE(none.vpn_detected);

  Db db = make_db();
  add_usage(db, "a", 1, 1, 3600);
  add_usage(db, "a", 1, 1, 9000);
  add_usage(db, "a", 1, 1, 0);  // left out of the span
  ASSERT_TRUE(db.exec("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1, 1, 0), (1, 1, 7200)"));
  test::write_text(downloads / "Brolt_Speed_Report_2025.HTML", "x");
  BetaSignals s = collect_beta_signals(sources);
  EXPECT_EQ(s.usage_events_count, 3);
  // A time of 0 counts as a row but not towards the span: (9000 - 3600) / 3600 = 1.5 hours, where
  // including 0 would give 2.5.
  EXPECT_DOUBLE_EQ(s.telemetry_span_hours, 1.5);
  EXPECT_EQ(s.ping_samples_count, 2);
  // Only the sample at 7200 has a usable time, and a single time spans nothing.
  EXPECT_DOUBLE_EQ(s.ping_samples_span_hours, 0.0);
  EXPECT_EQ(s.quota_alert_count, 0);  // no quota_alert_history table yet
  // The extension is matched by case, so .HTML does not count until the .html file is written.
  EXPECT_FALSE(s.speed_report_generated);
  test::write_text(downloads / "Brolt_Speed_Report_2025.html", "x");
  EXPECT_TRUE(collect_beta_signals(sources).speed_report_generated);
}

}  // namespace
}  // namespace brolt
