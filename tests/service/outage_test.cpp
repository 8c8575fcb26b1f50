/*
 * Checks how probe results become an outage verdict, how that verdict must last through a
 * confirmation delay before a report goes out, and when a report is held back or retracted.
 * Scripted probe results go into a whole detector cycle, and the outcome is read from the returned
 * state, the service log, the history table and the recorded request bodies. The detector state,
 * the database and the fake clock carry over from one cycle to the next, so the order of cycles
 * and clock steps within a test is part of its meaning.
 */
#include <gtest/gtest.h>

#include <deque>

#include "common/service_log.h"
#include "service/outage_detector.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

ProbeResult ok(uint64_t ms) { return ms; }
ProbeResult bad() { return fail("HTTP 503 Service Unavailable"); }

// With the default settings a probe is problematic when it failed or took 800 ms or longer, and
// two of three must be problematic before there is an issue. Times of 799, 20 and 900 ms give one
// slow probe and no issue; 800, 900 and 950 give three and High Latency. The mix matters as well
// as the count: two failures and a quick answer are a Brief Disruption, but one failure, one slow
// and one quick answer are Packet Loss.
TEST(OutageClassification, IssueTypes) {
  OutageSettings s;
  struct Case {
    std::vector<ProbeResult> probes;
    std::optional<std::string> issue;
  } cases[] = {
      {{ok(120), ok(900), ok(950)}, "Packet Loss"}, {{ok(800), ok(900), ok(950)}, "High Latency"},
      {{bad(), bad(), ok(20)}, "Brief Disruption"}, {{bad(), bad(), bad()}, "Total Blackout"},
      {{bad(), ok(900), ok(20)}, "Packet Loss"},    {{bad(), ok(20), ok(20)}, std::nullopt},
      {{ok(799), ok(20), ok(900)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_outage(c.probes, s), c.issue);
}

TEST(OutageClassification, TextualForms) {
  EXPECT_EQ(describe_outage_state(OutageHealthy{2, 3}), "Healthy { healthy_count: 2, total_probes: 3 }");
  EXPECT_EQ(describe_outage_state(OutageDetected{"Packet Loss", 2, 3, 52311}),
            "OutageDetected { issue_type: \"Packet Loss\", problematic_probes: 2, total_probes: 3, total_local_bytes: "
            "52311 }");
  // The quote inside the process name must come out with a backslash before it, so that it can't
  // be taken for the end of the name.
  EXPECT_EQ(describe_outage_state(OutageLocalCongestion{"a\"b.exe", 10, 20, 0}),
            "LocalCongestion { top_process: \"a\\\"b.exe\", process_bytes: 10, total_local_bytes: 20, "
            "problematic_probes: 0 }");
}

// Drives whole cycles with scripted probes and a recording backend.
class OutageCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_log_echo(false);
    auto opened = open_usage_db(usage_db_fixed_path());
    // A failed assertion here returns from SetUp and the test body is skipped, so the dereference
    // below is reached only with an open database.
    ASSERT_TRUE(opened);
    db = std::move(*opened);
    env.probe_urls = {"https://a/cdn-cgi/trace", "https://b/generate_204", "https://c/"};
    // Results are handed out in script order whatever URL is asked for. Taking from an empty queue
    // is undefined, so a cycle that gets as far as probing needs one scripted result for each of
    // the three URLs.
    env.probe = [this](const std::string&, std::chrono::milliseconds) {
      ProbeResult r = probes.front();
      probes.pop_front();
      return r;
    };
    env.device_id = [] { return std::string("brolt_anon_0123456789abcdef0123456789abcdef"); };
    env.report_place = [] { return ReportPlace{"WE", "Cairo", "Maadi", "EG", std::nullopt}; };
    env.unflushed_bytes = [this] { return unflushed; };
  }
  void TearDown() override { set_service_log_echo(true); }

  // Replaces what is left of the previous script but keeps the detector state, which is how a
  // pending outage reaches the next call.
  OutageState cycle(std::vector<ProbeResult> p) {
    probes.assign(p.begin(), p.end());
    return run_outage_cycle(db, state, settings, env);
  }
  std::string log() { return test::read_text(service_log_path()); }
  // The condition is pasted into the SQL as it stands; the default of 1 is true for each row and
  // so counts the whole table.
  int64_t rows(const std::string& where = "1") {
    return *db.query_int64("SELECT count(*) FROM outage_reports_history WHERE " + where);
  }

  // Declaration order matters: the data folder is set up before the database is opened in it and
  // outlives the connection, since members are destroyed in reverse. The clock must likewise exist
  // before the environment below is initialised with it.
  test::DataDirFixture dir;
  FakeClock clock;
  Db db;
  OutageSettings settings;
  OutageDetectorState state;
  std::deque<ProbeResult> probes;
  // Bytes by process name that have no row in usage_events yet. The map is present but empty at
  // first, so a cycle sees 0 local bytes unless a test adds some.
  std::optional<std::map<std::string, uint64_t>> unflushed = std::map<std::string, uint64_t>{};
  bool vpn = false;
  std::vector<std::pair<std::string, std::string>> posts;
  std::deque<Result<HttpResponse>> answers;
  OutageCycleEnv env{
      OutageReportEnv{clock,
                      [this](const std::string& path, const std::string& body, std::chrono::milliseconds) {
                        posts.emplace_back(path, body);
                        // With no scripted answer left, the server accepts and names the report
                        // r-1, so a test scripts only the answers that differ.
                        if (answers.empty()) return Result<HttpResponse>(HttpResponse{200, R"({"id":"r-1"})", {}});
                        auto a = answers.front();
                        answers.pop_front();
                        return a;
                      },
                      [this] { return vpn; }}};
};

TEST_F(OutageCycleTest, PendingContinuingConfirmedAndReported) {
  auto s1 = cycle({bad(), bad(), bad()});
  EXPECT_EQ(describe_outage_state(s1),
            "OutageDetected { issue_type: \"Total Blackout\", problematic_probes: 3, total_probes: 3, "
            "total_local_bytes: 0 }");
  EXPECT_NE(log().find("Potential outage detected (3/3 probes failed/slow, local traffic 0.00 MB). Entering 20s "
                       "confirmation delay..."),
            std::string::npos);
  // One second short of the 20 s delay: the outage stays pending and nothing is posted, although
  // the probes now show a different issue than the first cycle did.
  clock.advance(19s);
  cycle({bad(), bad(), ok(10)});
  EXPECT_NE(log().find("Outage condition continuing (elapsed 19s of 20s confirmation delay). Waiting..."),
            std::string::npos);
  EXPECT_TRUE(posts.empty());
  // 19 s + 1 s reaches the delay exactly, and that is enough to confirm. The report takes its
  // issue from the latest probes, two failures and a quick answer, and not from the Total Blackout
  // that started the wait.
  clock.advance(1s);
  cycle({bad(), bad(), ok(10)});
  EXPECT_NE(log().find("Outage Confirmed after 20s confirmation window: 2/3 probes failed/slow with minimal local "
                       "traffic (0.00 MB in 30s). Submitting report: 'Brief Disruption'"),
            std::string::npos);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].first, "/functions/v1/submit-outage");
  EXPECT_EQ(
      posts[0].second,
      R"({"city":"Cairo","country":"EG","device_id":"brolt_anon_0123456789abcdef0123456789abcdef","district":"Maadi","isp":"WE","issue_type":"Brief Disruption"})");
  EXPECT_EQ(rows("response_status = 'SUCCESS' AND issue_type = 'Brief Disruption' AND dismissed = 0"), 1);
  ASSERT_TRUE(state.last_report);
  EXPECT_EQ(state.last_report->report_id, "r-1");
  EXPECT_FALSE(state.pending);
}

TEST_F(OutageCycleTest, RecoveryDropsPending) {
  cycle({bad(), bad(), bad()});
  // One failure of three is below the two an outage needs, so this single cycle ends the wait
  // without the clock having moved.
  auto s = cycle({bad(), ok(10), ok(10)});
  EXPECT_EQ(describe_outage_state(s), "Healthy { healthy_count: 2, total_probes: 3 }");
  EXPECT_FALSE(state.pending);
  EXPECT_NE(log().find("Connection recovered during confirmation window."), std::string::npos);
}

TEST_F(OutageCycleTest, CongestionBoundaryCountsRowsAndUnflushedDeltas) {
  // The window includes its edge: the row 30 s old counts and the one 31 s old does not. That
  // leaves 9000000 bytes for steam, and 5999999 unflushed ones bring the total to 14999999, one
  // short of congestion.
  const int64_t now = clock.unix_secs();
  ASSERT_TRUE(
      db.exec("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES "
              "('steam', 4000000, 5000000, " +
              std::to_string(now - 30) +
              "),"
              "('old', 90000000, 0, " +
              std::to_string(now - 31) + ")"));
  unflushed = std::map<std::string, uint64_t>{{"chrome", 5999999}};
  cycle({bad(), bad(), bad()});  // 14999999 bytes: probes run
  EXPECT_TRUE(state.pending);
  (*unflushed)["chrome"] = 6000000;
  // The extra byte makes 15000000, which is congestion. The empty script shows that this is
  // decided before any probe is taken. The log divides by 1048576, hence 14.31 MB, and names steam
  // because its 9000000 bytes exceed chrome's 6000000.
  auto s = cycle({});
  EXPECT_EQ(describe_outage_state(s),
            "LocalCongestion { top_process: \"steam\", process_bytes: 9000000, total_local_bytes: 15000000, "
            "problematic_probes: 0 }");
  EXPECT_FALSE(state.pending);
  EXPECT_NE(log().find("Pending outage ('Total Blackout') aborted: Heavy local download detected (14.31 MB in 30s, "
                       "top: steam). Classified as Local Congestion."),
            std::string::npos);
}

TEST_F(OutageCycleTest, RetractionWindowAndVpnGuard) {
  struct Case {
    const char* name;
    std::chrono::seconds after;
    bool vpn;
    bool retracts;
  } cases[] = {
      {"congestion 250 s later", 250s, false, true},
      {"congestion exactly 300 s later", 300s, false, true},
      {"congestion 301 s later", 301s, false, false},
      {"vpn 100 s later", 100s, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = {};
    posts.clear();
    // The report is stamped with the current time in each case, so the clock can run on through
    // the loop and the age is still just the case's own step.
    state.last_report = RecentReport{"r-9", clock.mono()};
    clock.advance(c.after);
    vpn = c.vpn;
    // The VPN case gets no traffic, so its retraction can't come from congestion; the others get
    // exactly the 15000000 bytes that count as congestion.
    unflushed = std::map<std::string, uint64_t>{{"x", c.vpn ? 0 : 15000000}};
    auto s = cycle({});
    // An active VPN yields three healthy probes of three without one being run, as the script is
    // empty.
    if (c.vpn) { EXPECT_EQ(describe_outage_state(s), "Healthy { healthy_count: 3, total_probes: 3 }"); }
    // The report is forgotten in each case, also at 301 s, where it is too old to be retracted.
    EXPECT_FALSE(state.last_report);
    ASSERT_EQ(posts.size(), c.retracts ? 1u : 0u);
    if (c.retracts) {
      EXPECT_EQ(
          posts[0].second,
          std::string(
              R"({"action":"retract","device_id":"brolt_anon_0123456789abcdef0123456789abcdef","issue_type":"retract","reason":")") +
              (c.vpn ? "VPN interface activated shortly after submission"
                     : "Heavy local bandwidth transfer confirmed shortly after submission") +
              R"(","report_id":"r-9"})");
    }
  }
}

TEST_F(OutageCycleTest, ReportCooldownStatusesAndRetraction) {
  const std::string dev = "brolt_anon_0123456789abcdef0123456789abcdef";
  // The two placeholder names are sent as null but stored in the history as they are, while the
  // empty district is sent as an empty string.
  ReportPlace place{"Auto-detected ISP", "Detected City", "", std::nullopt, std::nullopt};
  answers = {Result<HttpResponse>(fail("Operation timed out after 5000 milliseconds with 0 bytes received"))};
  auto id = submit_outage_report(db, env.report, dev, "Packet Loss", place, settings);
  // The outer result says the attempt was carried through; the inner optional is empty because the
  // server gave no report id.
  ASSERT_TRUE(id);
  EXPECT_FALSE(*id);
  EXPECT_EQ(posts.back().second, R"({"city":null,"country":null,"device_id":")" + dev +
                                     R"(","district":"","isp":null,"issue_type":"Packet Loss"})");
  EXPECT_EQ(rows("substr(response_status, 1, 24) = 'ERR: Operation timed out' AND isp = 'Auto-detected ISP' AND city = "
                 "'Detected City'"),
            1);

  clock.advance(300s);  // a failed attempt still holds the cooldown
  EXPECT_FALSE(*submit_outage_report(db, env.report, dev, "Packet Loss", place, settings));
  EXPECT_EQ(posts.size(), 1u);
  // The attempt is 300 s old, so the 1200 s in the message is the full cooldown and not the 900 s
  // still to wait.
  EXPECT_NE(log().find("Rate limit active: device " + dev + " reported recently. Cooldown 1200s."), std::string::npos);

  // 300 s + 900 s is exactly the cooldown, and the next report is let through.
  clock.advance(900s);
  answers = {Result<HttpResponse>(HttpResponse{500, "oops", {}})};
  EXPECT_FALSE(
      *submit_outage_report(db, env.report, dev, "Packet Loss", {"WE", "Giza", std::nullopt, "EG", "tok"}, settings));
  EXPECT_EQ(posts.back().second, R"({"city":"Giza","country":"EG","device_id":")" + dev +
                                     R"(","district":null,"isp":"WE","issue_type":"Packet Loss","trust_token":"tok"})");
  EXPECT_EQ(rows("response_status = 'HTTP_500 Internal Server Error'"), 1);

  clock.advance(1200s);
  // A 200 whose body can't be parsed still counts as a success in the history; just the id is
  // lost.
  answers = {Result<HttpResponse>(HttpResponse{200, "not json", {}})};
  EXPECT_FALSE(*submit_outage_report(db, env.report, dev, "High Latency", {}, settings));
  EXPECT_EQ(rows("response_status = 'SUCCESS'"), 1);

  // A failed retraction leaves the history alone; an accepted one marks it.
  answers = {Result<HttpResponse>(HttpResponse{502, "", {}})};
  retract_outage_report(db, env.report, dev, std::nullopt, "VPN interface activated shortly after submission");
  EXPECT_EQ(rows("response_status = 'SUCCESS'"), 1);
  EXPECT_NE(log().find("Retract request returned status: 502 Bad Gateway"), std::string::npos);
  EXPECT_NE(posts.back().second.find(R"("report_id":null)"), std::string::npos);
  // The script is empty again, so the default 200 accepts this retraction.
  retract_outage_report(db, env.report, dev, std::nullopt, "x");
  EXPECT_EQ(rows("response_status = 'RETRACTED'"), 1);

  clock.advance(10s);  // the retracted row no longer counts; the newest other one is 1210 s old
  answers = {Result<HttpResponse>(HttpResponse{429, "", {}})};
  EXPECT_FALSE(*submit_outage_report(db, env.report, dev, "High Latency", {}, settings));
  EXPECT_EQ(rows("response_status = 'SERVER_RATE_LIMITED'"), 1);

  vpn = true;
  // Well past the 1200 s cooldown, so the VPN is what holds this report back.
  clock.advance(2000s);
  EXPECT_FALSE(*submit_outage_report(db, env.report, dev, "High Latency", {}, settings));
  EXPECT_NE(log().find("Local VPN adapter active — suppressing outage report submission."), std::string::npos);
}

// The id is taken only from a string field of a JSON object; a number or an array leaves it empty
// without spoiling the SUCCESS. A code without a known phrase, such as 599, still gets a complete
// status text.
TEST(OutageReports, ResponseClassification) {
  struct Case {
    Result<HttpResponse> r;
    std::string status;
    std::optional<std::string> id;
  } cases[] = {
      {HttpResponse{201, R"({"id":"abc"})", {}}, "SUCCESS", "abc"},
      {HttpResponse{200, R"({"id":5})", {}}, "SUCCESS", std::nullopt},
      {HttpResponse{200, R"(["id"])", {}}, "SUCCESS", std::nullopt},
      {HttpResponse{429, "", {}}, "SERVER_RATE_LIMITED", std::nullopt},
      {HttpResponse{500, "", {}}, "HTTP_500 Internal Server Error", std::nullopt},
      {HttpResponse{599, "", {}}, "HTTP_599 <unknown status code>", std::nullopt},
      {fail("Could not connect"), "ERR: Could not connect", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = classify_report_response(c.r);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.report_id, c.id);
  }
}

}  // namespace
}  // namespace brolt
