/*
 * Tests the latency burst from its arithmetic up to the service's own wiring. The first two tests
 * feed samples and contexts straight to the pure functions and compare exact figures and bytes.
 * The rest run whole bursts against a local speed test server and a usage database opened for the
 * test, with the clock, geo answer, submission context, log and sender replaced by members of the
 * fixture. A test changes those members before or between bursts, then reads the outcome from the
 * stored rows, the log lines and the captured bodies. The last test takes the service's own
 * options instead and checks what reaches a scripted backend.
 */
#include <gtest/gtest.h>

#include "common/service_log.h"
#include "service/latency_burst.h"
#include "service/usage_db.h"
#include "testing/servers/scripted_http_server.h"
#include "testing/servers/speed_test_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::SpeedAnswer;
using test::SpeedTestServer;

TEST(LatencyBurstFigures, MeanPingAndMeanStep) {
  struct Case {
    std::vector<double> samples;
    uint64_t ping, jitter;
  };
  // In the third case the ping is (80+10+20+30)/4 = 35, where the median would be 25 and dropping
  // the first sample would give 20. Its steps are 70, 10 and 10, so the jitter is 90/3 = 30. A
  // single sample has no step and gives jitter 0; an empty list gives zeros.
  const Case cases[] = {
      {{10.4, 10.6}, 11, 0},  // mean 10.5 rounds away from zero; step 0.2 rounds to 0
      {{42.0}, 42, 0},
      {{80, 10, 20, 30}, 35, 30},  // nothing dropped, mean not median
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = latency_burst_figures(c.samples);
    EXPECT_EQ(f.ping_ms, c.ping) << ::testing::PrintToString(c.samples);
    EXPECT_EQ(f.jitter_ms, c.jitter) << ::testing::PrintToString(c.samples);
  }
}

TEST(LatencyBurstFigures, TelemetryBodyKeysInByteOrderWithFloatFigures) {
  SubmissionContext ctx;
  ctx.isp = "Orange";
  // Compared as one exact string, so key order, spacing and number form all count: the whole
  // figures 23 and 4 must appear as 23.0 and 4.0, and the unset district as null rather than left
  // out.
  EXPECT_EQ(latency_telemetry_body({23, 4}, "wifi", ctx),
            R"({"p_samples":[{"connection_medium":"wifi","country":"EG","district":null,"is_vpn":false,"isp":"Orange",)"
            R"("jitter_ms":4.0,"ping_ms":23.0,"target_id":"default_burst","target_type":"cdn_edge"}],)"
            R"("p_source":"brolt_service"})");
  ctx.isp.reset();
  ctx.district = "Maadi";
  EXPECT_NE(latency_telemetry_body({0, 0}, "ethernet", ctx).find(R"("district":"Maadi","is_vpn":false,"isp":null)"),
            std::string::npos);
}

class LatencyBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    set_service_log_echo(false);
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    opts_.speed_test_url = server_.base_url();
    opts_.sample_timeout = 5s;  // generous: a loaded machine must not turn answers into time-outs
    opts_.clock = &clock_;      // samples read 0 ms: the figures are exact
    opts_.throttle = &throttle_;
    opts_.log = [this](std::string_view l) { lines_.emplace_back(l); };
    // This and the next callback read their member when called, so a test can change geo_ or ctx_
    // between two bursts without rebuilding the options.
    opts_.geo_lookup = [this] { return geo_; };
    opts_.submission_context = [this] { return ctx_; };
    opts_.connection_medium = [] { return std::string("wifi"); };
    opts_.send_telemetry = [this](const std::string& body) { sent_.push_back(body); };
  }
  void TearDown() override { set_service_log_echo(true); }

  struct Row {
    int64_t ping, jitter, recorded_at, is_vpn;
  };
  // Oldest first, so back() is the latest burst's row. Call it only after a burst: the query names
  // is_vpn, which the base schema lacks, and even a burst without samples has added it by then.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto st = db_.prepare("SELECT ping_ms, jitter_ms, recorded_at, is_vpn FROM ping_samples ORDER BY id");
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // the loop checks st again for that reason.
    EXPECT_TRUE(st) << st.error();
    while (st && *st->step()) out.push_back({st->col_int64(0), st->col_int64(1), st->col_int64(2), st->col_int64(3)});
    return out;
  }

  // Members are destroyed in reverse order, so db_ closes before this fixture goes, and the clock
  // and throttle outlive opts_, which points at them.
  test::DataDirFixture env_;
  SpeedTestServer server_;
  FakeClock clock_{1'760'000'000};
  LatencyTelemetryThrottle throttle_;
  Db db_;
  LatencyBurstOptions opts_;
  std::optional<GeoConnectionInfo> geo_;
  SubmissionContext ctx_;
  std::vector<std::string> lines_;
  std::vector<std::string> sent_;
};

TEST_F(LatencyBurst, FullBurstStoresARowAndSendsOnce) {
  // The base schema has no is_vpn column: the burst adds it.
  ASSERT_FALSE(db_.has_column("ping_samples", "is_vpn"));
  run_latency_burst(db_, opts_);
  EXPECT_TRUE(db_.has_column("ping_samples", "is_vpn"));
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"[PING MONITOR] Burst completed: ping=0 ms, jitter=0 ms (20 samples, 20000 B "
                                      "in 0.00s)"}));
  // The default burst is 20 downloads of 1000 bytes each, which is the 20000 B of the log line.
  EXPECT_EQ(server_.count("/__down"), 20u);
  for (const auto& r : server_.requests()) {
    EXPECT_EQ(r.query, "bytes=1000");
    EXPECT_FALSE(r.has_user_agent);
  }
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].recorded_at, 1'760'000'000);
  EXPECT_EQ(r[0].is_vpn, 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_NE(sent_[0].find(R"("connection_medium":"wifi")"), std::string::npos);

  // A second burst: the ALTER fails silently, the throttle holds the send.
  clock_.advance(301s);
  run_latency_burst(db_, opts_);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(LatencyBurst, SamplingStopsAtTheFirstFailure) {
  // Seven answers, then one that comes too late.
  std::vector<SpeedAnswer> script(7, SpeedAnswer{});
  opts_.sample_timeout = 2000ms;  // room for the quick answers on a loaded machine
  // 6 s against a limit of 2 s, so the eighth request times out by a wide margin.
  script.push_back(SpeedAnswer{200, 6000ms});
  server_.script_downloads(script);
  run_latency_burst(db_, opts_);
  ASSERT_EQ(lines_.size(), 2u);
  // rfind with position 0 tests only the start of the line; the error text that follows is not
  // pinned.
  EXPECT_EQ(lines_[0].rfind("[PING MONITOR] Notice: Ping request error: ", 0), 0u) << lines_[0];
  EXPECT_NE(lines_[0].find(". Skipping remaining samples."), std::string::npos);
  EXPECT_EQ(lines_[1], "[PING MONITOR] Burst completed: ping=0 ms, jitter=0 ms (7 samples, 7000 B in 0.00s)");
  // The late request was sent but is not among the 7 samples, and none follows it. The samples
  // taken before it still make a row.
  EXPECT_EQ(server_.count("/__down"), 8u);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(LatencyBurst, BodyCutShortEndsSamplingWithAReadNotice) {
  server_.script_downloads({SpeedAnswer{}, SpeedAnswer{200, 0ms, 10}});
  run_latency_burst(db_, opts_);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].rfind("[PING MONITOR] Notice: Response read error: ", 0), 0u) << lines_[0];
  // The cut-short answer adds neither a sample nor bytes to the summary.
  EXPECT_EQ(lines_[1], "[PING MONITOR] Burst completed: ping=0 ms, jitter=0 ms (1 samples, 1000 B in 0.00s)");
}

TEST_F(LatencyBurst, NoAnswerAtAllStoresAndSendsNothing) {
  opts_.sample_timeout = 1000ms;
  server_.set_download_answer(SpeedAnswer{200, 3000ms});
  opts_.max_samples = 3;
  run_latency_burst(db_, opts_);
  ASSERT_EQ(lines_.size(), 2u);  // one notice: sampling stopped at the first timeout
  EXPECT_EQ(lines_[1], "[PING MONITOR] Notice: Zero samples collected (connectivity down). Cycle skipped.");
  // On a loaded machine the timeout may come before the server logs the request.
  EXPECT_LE(server_.count("/__down"), 1u);
  // A row of zeros here would look the same as a good burst under the fake clock.
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(LatencyBurst, ErrorStatusWithABodyIsStillASample) {
  server_.set_download_answer(SpeedAnswer{503});
  opts_.max_samples = 2;
  run_latency_burst(db_, opts_);
  ASSERT_EQ(lines_.size(), 1u);
  // The count is of bytes received, not the 1000 asked for: 24 B is two error bodies of 12.
  EXPECT_EQ(lines_[0], "[PING MONITOR] Burst completed: ping=0 ms, jitter=0 ms (2 samples, 24 B in 0.00s)");
}

TEST_F(LatencyBurst, VpnRowIsMarkedAndLeavesTheThrottleAlone) {
  geo_ = GeoConnectionInfo{};
  // Only org is filled in, so the name alone is enough to mark the row.
  geo_->org = "Mullvad VPN AB";
  opts_.max_samples = 1;
  run_latency_burst(db_, opts_);
  EXPECT_EQ(rows().back().is_vpn, 1);
  EXPECT_TRUE(sent_.empty());
  // The throttle was not touched: the next burst without a VPN sends at once.
  geo_.reset();
  clock_.advance(10s);
  run_latency_burst(db_, opts_);
  EXPECT_EQ(rows().back().is_vpn, 0);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(LatencyBurst, WithoutConsentTheThrottleStillMoves) {
  opts_.max_samples = 1;
  ctx_.telemetry_opt_in = false;
  run_latency_burst(db_, opts_);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(sent_.empty());
  // Consent returns, but the due moment was spent 1799 s ago.
  ctx_.telemetry_opt_in = true;
  clock_.advance(1799s);
  run_latency_burst(db_, opts_);
  EXPECT_TRUE(sent_.empty());
  // 1799 + 1 = 1800 s after the first burst, the exact moment a send is due again. The burst held
  // back a second earlier must not have restarted the wait.
  clock_.advance(1s);
  run_latency_burst(db_, opts_);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(LatencyBurst, FailedInsertStillLogsTheSummaryAndSends) {
  // A temporary trigger exists only on the connection that made it, so it works because the burst
  // writes through db_ itself. RAISE(ABORT) fails the insert with the text expected in the
  // warning.
  ASSERT_TRUE(
      db_.exec("CREATE TEMP TRIGGER no_pings BEFORE INSERT ON ping_samples BEGIN SELECT RAISE(ABORT, 'disk says no'); "
               "END;"));
  opts_.max_samples = 1;
  run_latency_burst(db_, opts_);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "[PING MONITOR] Warning: Failed to save ping sample to db: disk says no");
  EXPECT_EQ(lines_[1].rfind("[PING MONITOR] Burst completed: ", 0), 0u);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(LatencyBurst, ServiceOptionsAskTheBackendAndPostTheSample) {
  test::ScriptedHttpServer backend;
  env_.env().set("BROLT_BACKEND_URL", backend.base_url());
  env_.env().set("BROLT_BACKEND_ANON_KEY", "anon-key");
  backend.push("/functions/v1/geo", test::ScriptedAnswer::json(R"({"isp":"TE Data","countryCode":"EG"})"));
  backend.set_default("/rest/v1/rpc/submit_latency_telemetry", test::ScriptedAnswer::json("", 204));
  test::write_text(config_path(), R"({"telemetry_opt_in": true, "isp": "WE", "district": "Maadi"})");

  LatencyBurstOptions opts = service_latency_burst_options(clock_, [] { return std::string("mobile"); });
  // Only the download server, throttle, log and sample count are replaced; the geo lookup,
  // submission context and sender stay the service's own, and these are under test.
  opts.speed_test_url = server_.base_url();
  opts.throttle = &throttle_;
  opts.log = opts_.log;
  opts.max_samples = 2;
  run_latency_burst(db_, opts);

  auto posts = backend.requests_for("/rest/v1/rpc/submit_latency_telemetry");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("apikey"), "anon-key");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer anon-key");
  // The expected body comes from the same context reader, so the next line checks the district
  // from the config as a literal too.
  EXPECT_EQ(posts[0].body, latency_telemetry_body({0, 0}, "mobile", read_submission_context()));
  EXPECT_NE(posts[0].body.find(R"("district":"Maadi")"), std::string::npos);
  EXPECT_EQ(rows().back().is_vpn, 0);

  // A VPN answer: the row says so and nothing more is posted.
  backend.push("/functions/v1/geo", test::ScriptedAnswer::json(R"({"org":"Proton AG","proxy":false})"));
  // An hour is past the 1800 s hold, so it is the VPN answer and not the throttle that stops the
  // second post.
  clock_.advance(3600s);
  run_latency_burst(db_, opts);
  EXPECT_EQ(rows().back().is_vpn, 1);
  EXPECT_EQ(backend.requests_for("/rest/v1/rpc/submit_latency_telemetry").size(), 1u);
}

}  // namespace
}  // namespace brolt
