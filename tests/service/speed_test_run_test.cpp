/*
 * Runs the whole automated speed test against a local HTTP server, with phases cut to about a
 * second, and compares what it leaves behind: log lines, rows in usage.db, submitted figures and
 * the requests the server saw. The fixture opens the database in a scratch data folder and
 * replaces the submission with a lambda that records the figures. Each test then bends one thing,
 * such as the answers, the table or the submission, and calls run. The last one uses the service's
 * own options, so that the figures travel on to a scripted backend.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "common/service_log.h"
#include "service/speed_test_run.h"
#include "service/usage_db.h"

#include "testing/servers/scripted_http_server.h"
#include "testing/servers/speed_test_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::SpeedAnswer;
using test::SpeedTestServer;

// rfind with position 0 can match at the start alone, so this is a prefix test; the measured
// numbers after the prefix may vary.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

class AutomatedSpeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_log_echo(false);
    // Needs env_ in place, which holds because members are built before SetUp runs: the fixed path
    // must lead into the scratch folder.
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    server_.set_download_rate(3'000'000);  // per answer; keeps the test gentle
    opts_.base_url = server_.base_url();
    opts_.tuning.latency_samples = 6;
    // Must stay below the 600 ms delay that the test without latency samples scripts, or those
    // answers would count.
    opts_.tuning.latency_timeout = 300ms;
    opts_.tuning.download_phase = 1200ms;
    opts_.tuning.upload_phase = 900ms;
    // Shorter than both phases, so that each has time left after its warm-up to measure.
    opts_.tuning.warmup = 300ms;
    opts_.tuning.tick = 50ms;
    opts_.tuning.download_pause = 20ms;
    opts_.tuning.upload_pause = 20ms;
    opts_.upload_diagnostics = [this](std::string_view l) {  // called from the workers
      std::lock_guard lock(stderr_mu_);
      stderr_lines_.emplace_back(l);
    };
    // Writes no log line, so in tests that keep it the last line is the one about storing the row.
    opts_.submit = [this](const LineSink&, const SpeedTestFigures& f) { submitted_.push_back(f); };
  }
  void TearDown() override { set_service_log_echo(true); }

  // The captured lines pile up over several runs in one test; a caller that wants a single run's
  // lines clears them first.
  void run() {
    run_automated_speed_test(
        db_, [this](std::string_view l) { lines_.emplace_back(l); }, opts_);
  }

  struct Row {
    double down;
    // Optional because the column may hold NULL, which must stay distinct from a measured 0.
    std::optional<double> up;
    int64_t ping, jitter;
    std::string status, source;
    int64_t recorded_at;
  };
  // Works after a run at the earliest: the source column it selects is added by the run itself,
  // and without it the statement does not prepare.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto st = db_.prepare(
        "SELECT download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, source, recorded_at FROM "
        "speed_test_results ORDER BY id");
    EXPECT_TRUE(st) << st.error();
    // A statement that failed to prepare is reported above and skipped here, giving an empty list
    // instead of a dereferenced error.
    while (st && *st->step())
      out.push_back({st->col_double(0), st->col_opt_double(1), st->col_int64(2), st->col_int64(3), st->col_text(4),
                     st->col_text(5), st->col_int64(6)});
    return out;
  }

  test::DataDirFixture env_;
  SpeedTestServer server_;
  Db db_;
  SpeedTestOptions opts_;
  std::vector<std::string> lines_;
  std::mutex stderr_mu_;
  std::vector<std::string> stderr_lines_;
  std::vector<SpeedTestFigures> submitted_;
};

TEST_F(AutomatedSpeedTest, HealthyRunStoresAnAutoAppRowAndSubmitsTheSameFigures) {
  run();
  ASSERT_EQ(lines_.size(), 11u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[0], "[SPEED TEST] ========================================================");
  EXPECT_EQ(lines_[1], "[SPEED TEST] Initiating Brolt full automated network benchmark");
  EXPECT_EQ(lines_[2], lines_[0]);
  EXPECT_EQ(lines_[3], "[SPEED TEST] [Phase 1/3] Measuring latency & jitter (6 samples)...");
  EXPECT_TRUE(has_line(lines_, "[SPEED TEST] [Phase 1/3] Ping: "));
  EXPECT_TRUE(has_line(lines_, "[SPEED TEST] [Phase 2/3] Download: "));
  EXPECT_TRUE(has_line(lines_, "[SPEED TEST] [Phase 3/3] Upload: "));
  EXPECT_EQ(lines_[10], "[SPEED TEST] Result stored in usage.db (speed_test_results).");

  // Six latency GETs of 1000 bytes without a User-Agent, then workers with one.
  auto reqs = server_.requests();
  // Indexes 0 to 6 are read below, so there must be at least seven requests: six samples and one
  // from a download worker.
  ASSERT_GT(reqs.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reqs[i].query, "bytes=1000");
    EXPECT_FALSE(reqs[i].has_user_agent);
  }
  EXPECT_EQ(reqs[6].user_agent, kServiceSpeedTestUserAgent);
  // The 15 characters end with the ampersand, so the byte count is matched whole and what follows
  // it is left open.
  EXPECT_EQ(reqs[6].query.substr(0, 15), "bytes=25000000&");

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].source, "auto-app");
  EXPECT_EQ(r[0].status, "none");
  EXPECT_GT(r[0].down, 1.0);
  ASSERT_TRUE(r[0].up);
  EXPECT_GT(*r[0].up, 1.0);
  // The row is stamped from the real clock, hence the minute of leeway for the run and a slow
  // machine.
  EXPECT_NEAR(r[0].recorded_at, real_clock().unix_secs(), 60);
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_DOUBLE_EQ(submitted_[0].download_mbps, r[0].down);
  EXPECT_DOUBLE_EQ(submitted_[0].upload_mbps, *r[0].up);
  EXPECT_EQ(static_cast<int64_t>(submitted_[0].ping_ms), r[0].ping);
  EXPECT_EQ(submitted_[0].throttle_status, "none");
  // Diagnostics come from failed uploads, as the 500 case further down shows, so a healthy run
  // leaves none.
  EXPECT_TRUE(stderr_lines_.empty());

  // The column now exists: the next run's ALTER fails silently and stores again.
  run();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(lines_.back(), "[SPEED TEST] Result stored in usage.db (speed_test_results).");
}

TEST_F(AutomatedSpeedTest, NoLatencySampleLeavesPingZeroAndTheRunGoesOn) {
  // One slow answer for each of the six samples: every one runs into the 300 ms timeout. The
  // script is then used up, and the download workers get the server's normal answers.
  std::vector<SpeedAnswer> slow(6, SpeedAnswer{200, 600ms});
  server_.script_downloads(slow);
  run();
  EXPECT_FALSE(has_line(lines_, "[SPEED TEST] [Phase 1/3] Ping: "));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].ping, 0);
  EXPECT_EQ(rows()[0].jitter, 0);
  EXPECT_GT(rows()[0].down, 0.0);
}

// All cases write to the same database but each has its own server, so no scripted answer or
// request carries over. The uploads-all-500 case downloads normally, and its row still must not
// count as an earlier best.
TEST_F(AutomatedSpeedTest, FailedPhasesGiveTheirThrottleStatus) {
  struct Case {
    const char* name;
    int download_status;
    int upload_status;
    const char* want;
  };
  const Case cases[] = {
      {"every download answered 429", 429, 200, "rate_limited"},
      {"every download fails, uploads fine", 500, 200, "test_failed"},
      {"uploads all 500", 200, 500, "upload_failed"},
  };
  for (const auto& c : cases) {
    SpeedTestServer server;
    server.set_download_rate(3'000'000);
    // The latency samples still get an answer; the workers' requests do not.
    server.script_downloads(std::vector<SpeedAnswer>(6, SpeedAnswer{}));
    // Applies once the six scripted answers are used up, so it hits the workers and not the
    // latency samples.
    server.set_download_answer(SpeedAnswer{c.download_status});
    int up = c.upload_status;
    server.set_upload_answer([up](uint64_t, size_t) { return SpeedAnswer{up}; });
    opts_.base_url = server.base_url();
    // Submissions, log lines and diagnostics belong to the fixture and would otherwise still hold
    // the previous case's.
    submitted_.clear();
    lines_.clear();
    stderr_lines_.clear();
    run();
    ASSERT_EQ(submitted_.size(), 1u) << c.name;
    EXPECT_EQ(submitted_[0].throttle_status, c.want) << c.name;
    if (c.upload_status == 500) {
      EXPECT_EQ(submitted_[0].upload_mbps, 0.0);
      ASSERT_FALSE(stderr_lines_.empty());
      // The text before the status is left out of the comparison; the check starts at " HTTP ".
      EXPECT_EQ(stderr_lines_[0].substr(stderr_lines_[0].find(" HTTP ")), " HTTP 500 Internal Server Error");
    }
  }
  // Failed runs are never the "best earlier" download.
  EXPECT_EQ(best_earlier_download(db_), std::nullopt);
}

// The 90 is the highest but belongs to a failed test. Of the rest, 20 beats 12, although the 12 is
// newer and comes from the automatic runs.
TEST_F(AutomatedSpeedTest, BestEarlierDownloadSkipsFailedRowsOfBothSources) {
  // The column has to be added by hand because no run has happened on this database yet.
  ASSERT_TRUE(
      db_.exec("ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';"
               "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status,"
               " recorded_at, source) VALUES (90, 1, 1, 1, 'test_failed', 1, 'manual'),"
               " (20, 1, 1, 1, 'none', 2, 'manual'), (12, 1, 1, 1, 'possible_throttle', 3, 'auto-app');"));
  EXPECT_EQ(best_earlier_download(db_), 20.0);
}

TEST_F(AutomatedSpeedTest, MissingTableIsLoggedAndTheSubmissionStillRuns) {
  ASSERT_TRUE(db_.exec("DROP TABLE speed_test_results;"));
  run();
  // The error is the last line because the recording submission that follows logs nothing.
  // SQLite's message may go on after the part compared.
  EXPECT_EQ(lines_.back().rfind("[SPEED TEST] Error inserting to speed_test_results: no such table", 0), 0u)
      << lines_.back();
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0].throttle_status, "none");
}

// Takes the submission from the service's options and everything about the measuring from the
// fixture, so the download and upload still go to the local server with short phases.
TEST_F(AutomatedSpeedTest, ServiceOptionsSubmitTheStoredFigures) {
  test::ScriptedHttpServer backend;
  // Set before the options are made and used, so that the lookup and the submission reach the
  // scripted backend.
  env_.env().set("BROLT_BACKEND_URL", backend.base_url());
  backend.push("/functions/v1/geo", test::ScriptedAnswer::json(R"({"isp":"TE Data","countryCode":"EG"})"));
  // Answers 201, which the last log line below has to repeat as "HTTP 201 Created".
  backend.set_default("/functions/v1/submit-speedtest", test::ScriptedAnswer::json(R"({"ok":true})", 201));

  SpeedTestOptions opts = service_speed_test_options(real_clock(), [] { return std::string("ethernet"); });
  opts.base_url = opts_.base_url;
  opts.tuning = opts_.tuning;
  opts.upload_diagnostics = opts_.upload_diagnostics;
  opts_ = opts;
  run();

  auto posts = backend.requests_for("/functions/v1/submit-speedtest");
  ASSERT_EQ(posts.size(), 1u);
  auto body = nlohmann::json::parse(posts[0].body);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(body["source"], "auto-app");
  // Compared with the stored row, not with fixed numbers: the measured speed differs from run to
  // run, but the row and the submission must agree.
  EXPECT_DOUBLE_EQ(body["download_mbps"].get<double>(), r[0].down);
  EXPECT_DOUBLE_EQ(body["upload_mbps"].get<double>(), *r[0].up);
  EXPECT_EQ(body["ping_ms"].get<int64_t>(), r[0].ping);
  EXPECT_EQ(body["jitter_ms"].get<int64_t>(), r[0].jitter);
  EXPECT_EQ(body["connection_medium"], "ethernet");
  // Comes from the scripted geo answer, which shows that the lookup took place before the body was
  // built.
  EXPECT_EQ(body["isp"], "TE Data");
  EXPECT_EQ(lines_.back().rfind("[SPEED TEST] Successfully submitted speed test to Supabase: HTTP 201 Created", 0), 0u)
      << lines_.back();
}

}  // namespace
}  // namespace brolt
