// The manual speed test: its arithmetic as tables, and whole runs with short
// phases against the loopback speed-test service and backend stand-ins.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "desktop/core/network/manual_speed_run.h"
#include "platform/testing/fake_net_info.h"
#include "service/usage_db.h"
#include "testing/servers/scripted_http_server.h"
#include "testing/servers/speed_test_server.h"
#include "tests/desktop/network/measurement_calls.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::ScriptedAnswer;
using test::SpeedAnswer;
using test::SpeedTestServer;

// Covers the manual speed test from its figures up to the command that the pages call. Tables fix
// the latency, upload and throttle arithmetic; ManualSpeedTest then points a run at loopback
// servers, shortens its phases and compares three views of it: the returned result, the stored row
// and what the servers received. Status and stored are part of a successful result, so a failed
// phase or an unwritable database still returns one; a missing data folder is an error. The last
// test uses the real phase lengths and takes its addresses from environment variables.
TEST(ManualSpeedFigures, LatencyFromTheSamplesInOrder) {
  struct Case {
    std::vector<double> samples;
    uint64_t ping, jitter;
  };
  // Jitter is the mean step between neighbours in arrival order: 30, 10, 20 steps by 20 and 10,
  // giving 15, where sorted samples would give 10. In the second row 30, 10, 20, 40 remain; their
  // steps sum to 50, and 50 / 3 rounds to 17. The ping averages the two middle values, (20 + 30) /
  // 2 = 25, unlike the upper middle that probe_statistics takes.
  const Case cases[] = {
      {{30, 10, 20}, 20, 15},          // all kept
      {{90, 30, 10, 20, 40}, 25, 17},  // the first dropped; jitter 16.67
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    LatencyFigures f = speed_test_latency_figures(c.samples);
    EXPECT_EQ(f.ping_ms, c.ping);
    EXPECT_EQ(f.jitter_ms, c.jitter);
  }
}

TEST(ManualSpeedFigures, UploadOverTheNominalWindows) {
  // 5,000,000 bytes are 40 Mbit, and over 5 s that is 8. The bytes of the whole phase would give
  // 72 / 8 = 9, so the late bytes win whenever there are some; the total is the fallback for zero
  // late bytes.
  EXPECT_DOUBLE_EQ(manual_upload_figure(5'000'000, 9'000'000), 8.0);  // late bytes over 5 s
  EXPECT_DOUBLE_EQ(manual_upload_figure(0, 8'000'000), 8.0);          // all bytes over 8 s
  EXPECT_DOUBLE_EQ(manual_upload_figure(0, 0), 0.0);
  EXPECT_DOUBLE_EQ(manual_upload_figure(600'000, 900'000, 0.6, 0.9), 8.0);
  EXPECT_DOUBLE_EQ(round_to_hundredths(87.456), 87.46);
  // 0.125 is exact in binary and so a true tie: it rounds away from zero, where rounding to even
  // would give 0.12.
  EXPECT_DOUBLE_EQ(round_to_hundredths(0.125), 0.13);
  EXPECT_DOUBLE_EQ(round_to_hundredths(42.0), 42.0);
}

TEST(ManualSpeedFigures, ThrottleClassificationFirstRuleWins) {
  struct Case {
    const char* name;
    // Filled by position: download figure, count of 429s, whether an interval was positive, error
    // count, whether the uploads all failed, and the earlier result if there is one. Swapping two
    // fields of like type would still compile.
    ManualThrottleInputs in;
    const char* want;
  };
  // Rate limiting needs two 429s below 0.1, or three without a positive interval. The band from
  // 0.1 to 0.35 includes both ends; inside it an earlier result above 1.0 means quota_exhausted,
  // and 1.0 or none means possible_throttle. Several rows meet two rules at once to fix the order,
  // such as 0.01 with an error and failing uploads, which must be test_failed.
  const Case cases[] = {
      {"two 429s under 0.1", {0.05, 2, true, 0, false, std::nullopt}, "rate_limited"},
      {"three 429s and no positive interval", {50.0, 3, false, 0, false, std::nullopt}, "rate_limited"},
      {"two 429s and no positive interval", {50.0, 2, false, 0, false, std::nullopt}, "none"},
      {"429s at 0.1 with readings", {0.1, 5, true, 0, false, 20.0}, "quota_exhausted"},
      {"network down", {0.0, 0, false, 40, true, std::nullopt}, "test_failed"},
      {"errors at 0.05 are no failure", {0.05, 0, true, 3, false, std::nullopt}, "none"},
      {"test_failed comes before upload_failed", {0.01, 0, true, 1, true, std::nullopt}, "test_failed"},
      {"every upload failing", {40.0, 0, true, 0, true, std::nullopt}, "upload_failed"},
      {"0.2 after a fast earlier result", {0.2, 0, true, 0, false, 1.5}, "quota_exhausted"},
      {"0.2 after at most 1.0", {0.2, 0, true, 0, false, 1.0}, "possible_throttle"},
      {"0.2 without earlier results", {0.2, 0, true, 0, false, std::nullopt}, "possible_throttle"},
      {"exactly 0.1", {0.1, 0, true, 0, false, std::nullopt}, "possible_throttle"},
      {"exactly 0.35", {0.35, 0, true, 0, false, 1.5}, "quota_exhausted"},
      {"just above the band", {0.3500001, 0, true, 0, false, 1.5}, "none"},
      {"just below the band", {0.0999, 0, true, 0, false, 1.5}, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_manual_throttle(c.in), c.want) << c.name;
}

// A Wi-Fi link of `mbps` on the route.
void set_wifi(FakeNetInfo& net, double mbps) {
  IfRow row;
  row.index = 3;
  row.type = kIfTypeWifi;
  row.receive_link_speed_bps = static_cast<uint64_t>(mbps * 1e6);
  // The route names an interface by index, so this must equal row.index for the link to be found.
  net.set_route(3);
  net.set_row(row);
}

// Holds the loopback servers, the fake network and the environment that a run gets. env_ borrows
// net_ and protector_ by raw pointer; both are declared before it and so outlive it. A test
// changes env_ or a server's answers before it starts the run.
class ManualSpeedTest : public ::testing::Test {
 protected:
  // The backend address goes into the environment before any run, so geo lookups and submissions
  // reach backend_ and not a real service.
  void SetUp() override {
    data_.env().set("BROLT_BACKEND_URL", backend_.base_url());
    data_.env().set("BROLT_BACKEND_ANON_KEY", "anon-key");
    protector_ = make_key_file_protector(data_.dir() / "auth.key");
    server_.set_download_rate(3'000'000);  // per answer; keeps the runs gentle
    env_.base_url = server_.base_url();
    env_.fallback_sink_url = fallback_.base_url();
    ManualSpeedTestTuning& t = env_.tuning;
    t.latency_samples = 6;
    t.latency_timeout = 1000ms;
    t.download_phase = 1200ms;
    t.tick = 50ms;
    // With this warm-up the upload window is 900 - 300 = 600 ms, the same 0.6 and 0.9 s that the
    // upload table uses. A warm-up as long as a phase would leave no window to measure.
    t.warmup = 300ms;
    t.download_request_bytes = 400'000;
    t.grown_request_bytes = 800'000;
    t.request_timeout = 3000ms;
    t.download_failure_pause = 20ms;
    t.rate_limit_pause = 20ms;
    t.upload_phase = 900ms;
    t.upload_failure_pause = 20ms;
    // Upload workers can report at the same time, so the list is guarded by mu_.
    env_.upload_diagnostics = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      upload_lines_.emplace_back(l);
    };
    env_.submission.net = &net_;
    env_.submission.protector = protector_.get();
    env_.submission.log = [this](std::string_view l) { log_.emplace_back(l); };
  }

  // Prepares the tables ahead of a run. Call it once per test, because SQLite refuses to add the
  // same column twice. A failing ASSERT here leaves this helper but not the test that called it.
  void make_database() {
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    // The default differs from what a manual run writes, so finding manual-app in a row proves
    // that the run set the source itself.
    ASSERT_TRUE(db->exec("ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';"));
  }

  struct Row {
    double down, up;
    int64_t ping, jitter;
    std::string status, source;
    int64_t recorded_at;
  };
  // Reads the stored rows in insertion order. Opening read-only means this check cannot create the
  // database that it looks for. On failure it records the error and returns an empty list, so
  // callers check the size before they index.
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto db = Db::open_readonly(usage_db_fixed_path());
    EXPECT_TRUE(db) << db.error();
    if (!db) return out;
    auto st = db->prepare(
        "SELECT download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, source, recorded_at FROM "
        "speed_test_results ORDER BY id");
    EXPECT_TRUE(st) << st.error();
    while (st && *st->step())
      out.push_back({st->col_double(0), st->col_double(1), st->col_int64(2), st->col_int64(3), st->col_text(4),
                     st->col_text(5), st->col_int64(6)});
    return out;
  }
  // Returns a copy made under the lock, so that callers can search it without holding mu_.
  std::vector<std::string> upload_lines() {
    std::lock_guard lock(mu_);
    return upload_lines_;
  }

  test::DataDirFixture data_;
  test::ScriptedHttpServer backend_;
  SpeedTestServer server_;
  SpeedTestServer fallback_;
  FakeNetInfo net_;
  std::unique_ptr<SecretProtector> protector_;
  ManualSpeedTestEnv env_;
  std::mutex mu_;
  std::vector<std::string> upload_lines_;
  std::vector<std::string> log_;
};

TEST_F(ManualSpeedTest, HealthyRunStoresAManualRowAndSubmitsTheRoundedResult) {
  make_database();
  set_wifi(net_, 1.0);  // far below the loopback's speed: a Wi-Fi bottleneck
  backend_.push("/functions/v1/geo", ScriptedAnswer::json(R"({"isp":"TE Data","countryCode":"EG","city":"Giza"})"));
  backend_.push("/functions/v1/submit-speedtest", ScriptedAnswer::json(R"({"ok":true})", 201));
  auto r = run_manual_speed_test(env_);
  ASSERT_TRUE(r) << r.error();

  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const Row& row = stored[0];
  EXPECT_EQ(row.source, "manual-app");
  EXPECT_EQ(row.status, "none");
  // Above the link speed of 1.0 set at the start, which the bottleneck flag below depends on.
  EXPECT_GT(row.down, 1.0);
  EXPECT_GT(row.up, 1.0);
  EXPECT_NEAR(row.recorded_at, real_clock().unix_secs(), 60);
  // The row keeps the measured figures; the result rounds them.
  EXPECT_DOUBLE_EQ(r->download_mbps, round_to_hundredths(row.down));
  // Compared through the same rounding, since a row that stored rounded figures would lose
  // precision for later reads.
  EXPECT_DOUBLE_EQ(r->upload_mbps, round_to_hundredths(row.up));
  EXPECT_EQ(static_cast<int64_t>(r->ping_ms), row.ping);
  EXPECT_EQ(static_cast<int64_t>(r->jitter_ms), row.jitter);
  EXPECT_EQ(r->status, "none");
  EXPECT_FALSE(r->is_vpn);
  EXPECT_FALSE(r->vpn_warning);
  EXPECT_EQ(r->connection_medium, "wifi");
  EXPECT_EQ(r->link_speed_mbps, 1.0);
  EXPECT_TRUE(r->wifi_bottleneck_detected);
  EXPECT_TRUE(r->stored);

  // Six latency GETs without a User-Agent, then the download workers with the
  // desktop's, starting at the first request size.
  auto reqs = server_.requests();
  // Guards the access to reqs[6] below. The requests are in arrival order, and the latency phase
  // ends before the downloads start.
  ASSERT_GT(reqs.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reqs[i].query, "bytes=1000");
    EXPECT_FALSE(reqs[i].has_user_agent);
  }
  EXPECT_EQ(reqs[6].user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) BroltDesktop/1.0");
  // The 13 characters include the closing &, so a longer number that merely begins with 400000
  // would not match.
  EXPECT_EQ(reqs[6].query.substr(0, 13), "bytes=400000&");
  EXPECT_GT(server_.count("/__up"), 0u);
  EXPECT_TRUE(fallback_.requests().empty());
  EXPECT_TRUE(upload_lines().empty());

  auto posts = backend_.requests_for("/functions/v1/submit-speedtest");
  ASSERT_EQ(posts.size(), 1u);
  auto body = nlohmann::json::parse(posts[0].body);
  EXPECT_EQ(body["source"], "manual-app");
  // The public record gets the rounded figure from the result, not the raw one from the row.
  EXPECT_EQ(body["download_mbps"].get<double>(), r->download_mbps);
  EXPECT_EQ(body["connection_medium"], "wifi");
  EXPECT_EQ(body["isp"], "TE Data");
  EXPECT_EQ(body["country"], "EG");
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_EQ(log_[0],
            "[SPEED TEST] Telemetry opt-in enabled. Submitting manual speed test to Supabase Edge Function...");
  EXPECT_EQ(log_[2], R"([SPEED TEST] Successfully submitted speed test to Supabase: HTTP 201 | Response: {"ok":true})");
}

TEST_F(ManualSpeedTest, AVpnResultIsMarkedAndNotSubmitted) {
  make_database();
  backend_.push("/functions/v1/geo", ScriptedAnswer::json(R"({"org":"nordVPN Operations"})"));
  auto r = run_manual_speed_test(env_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_vpn);
  EXPECT_EQ(r->vpn_warning, "VPN detected — this result won't be counted in public stats");
  EXPECT_EQ(r->connection_medium, "ethernet");  // no route: the fallback
  EXPECT_FALSE(r->link_speed_mbps);
  EXPECT_FALSE(r->wifi_bottleneck_detected);
  EXPECT_TRUE(backend_.requests_for("/functions/v1/submit-speedtest").empty());
  // Comparing the whole log also shows that the opt-in line was never written: the VPN check comes
  // before any attempt to submit.
  EXPECT_EQ(
      log_,
      (std::vector<std::string>{"[SPEED TEST] VPN detected — skipping Supabase submission to protect public stats."}));
}

TEST_F(ManualSpeedTest, FailedPhasesGiveTheirStatus) {
  make_database();
  // Nothing answers: no latency samples, no bytes either way.
  int dead_port = 0;
  {
    SpeedTestServer gone;
    dead_port = gone.port();
  }
  // A copy keeps the dead addresses out of the later runs, while its callbacks and pointers still
  // lead to this fixture.
  ManualSpeedTestEnv down = env_;
  down.base_url = "http://127.0.0.1:" + std::to_string(dead_port);
  // The fallback must be dead as well, or the upload workers would switch to it and succeed.
  down.fallback_sink_url = down.base_url + "/fallback";
  auto off = run_manual_speed_test(down);
  ASSERT_TRUE(off) << off.error();
  // The uploads failed too, but test_failed is the earlier rule.
  EXPECT_EQ(off->status, "test_failed");
  EXPECT_EQ(off->download_mbps, 0.0);
  EXPECT_EQ(off->upload_mbps, 0.0);
  EXPECT_EQ(off->ping_ms, 0u);
  EXPECT_EQ(off->jitter_ms, 0u);

  // Downloads fine, every upload refused on both sinks: the workers switch
  // after two failures in a row and go on failing.
  server_.set_upload_answer([](uint64_t, size_t) { return SpeedAnswer{503}; });
  // The two sinks answer with different codes, so a diagnostic line shows which one refused.
  fallback_.set_upload_answer([](uint64_t, size_t) { return SpeedAnswer{500}; });
  auto no_up = run_manual_speed_test(env_);
  ASSERT_TRUE(no_up) << no_up.error();
  EXPECT_EQ(no_up->status, "upload_failed");
  EXPECT_EQ(no_up->upload_mbps, 0.0);
  EXPECT_GT(no_up->download_mbps, 0.0);
  EXPECT_GT(fallback_.count("/"), 0u);
  // The first run reported into the same list and the workers' lines interleave, so single lines
  // are searched for instead of comparing the whole list.
  auto lines = upload_lines();
  const std::string sink = server_.base_url() + "/__up";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[SPEED TEST] Upload worker #0 returned HTTP 503 on " + sink),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[SPEED TEST] Switching upload worker #0 to fallback worker sink..."),
            lines.end());

  // Every download answered 429.
  server_.set_download_answer(SpeedAnswer{429});
  // Uploads work again, which leaves the refused downloads as the cause of the status. The short
  // rate_limit_pause lets enough 429s collect within the phase.
  server_.set_upload_answer([](uint64_t, size_t) { return SpeedAnswer{200}; });
  auto limited = run_manual_speed_test(env_);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(limited->status, "rate_limited");

  auto stored = rows();
  // Failed runs are stored as well, each with its status, in the order they ran.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].status, "test_failed");
  EXPECT_EQ(stored[1].status, "upload_failed");
  EXPECT_EQ(stored[2].status, "rate_limited");
}

// Where the row goes: a data folder the service has not set up yet gets the
// shared tables first; a file that cannot take it gets none, and the result
// says so.
TEST_F(ManualSpeedTest, TheRowGoesWhereTheFolderCanTakeIt) {
  // No folder: the run cannot start.
  auto none = run_manual_speed_test(env_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("Failed to open DB: cannot open {}: No such file or directory",
                                      fs::weakly_canonical(data_dir()).string()));
  // The database is opened before the first request, so a run that cannot start uses no bandwidth.
  EXPECT_TRUE(server_.requests().empty());

  const fs::path path = usage_db_fixed_path();
  fs::create_directories(path.parent_path());
  // Non-empty and without the SQLite header, so SQLite rejects it; a file of zero bytes, in
  // contrast, counts as a new database.
  const std::string not_sqlite(8192, 'x');
  const struct {
    const char* what;
    std::optional<std::string> file;  // usage.db before the run
    bool stored;
  } cases[] = {
      {"no usage.db", std::nullopt, true},
      {"an empty usage.db", "", true},
      {"not a database", not_sqlite, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The side files must go together with the database. A leftover journal or WAL belongs to the
    // previous case's file and not to the one written next.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
    if (c.file) test::write_text(path, *c.file);
    auto r = run_manual_speed_test(env_);
    // A row that cannot be stored does not fail the run; the measured figures still come back,
    // with stored set to false.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, "none");
    EXPECT_GT(r->download_mbps, 0.0);
    EXPECT_EQ(r->stored, c.stored);
    if (c.stored) {
      auto stored = rows();
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].source, "manual-app");
    } else {
      // The foreign file must be left byte for byte as it was, neither replaced nor repaired.
      EXPECT_TRUE(test::read_text(path) == *c.file);
    }
  }
}

// A slow sink: every upload takes about 0.6 s, so uploads cross both ends of
// the window after the warm-up and those in flight at its end complete
// after it. The figure must match what the sink read inside the window.
TEST_F(ManualSpeedTest, UploadFigureCountsWhatMovedInsideTheWindow) {
  server_.set_upload_rate(400'000);  // per upload
  ManualSpeedTestTuning& t = env_.tuning;
  t.download_phase = 400ms;
  t.warmup = 300ms;
  // The window is 2300 - 300 = 2000 ms, room for about three uploads in a row per worker.
  t.upload_phase = 2300ms;
  auto m = measure_manual_speed_test(env_);
  ASSERT_TRUE(m) << m.error();

  const MonoTime window_open = m->upload_phase_start + t.warmup;
  const MonoTime window_close = m->upload_phase_start + t.upload_phase;
  const double window_secs = std::chrono::duration<double>(t.upload_phase - t.warmup).count();
  const uint64_t read_inside = server_.upload_bytes_read_between(window_open, window_close);
  const uint64_t read_after = server_.upload_bytes_read_between(window_close, MonoTime::max());
  ASSERT_GT(read_inside, 0u);
  // Without bytes read after the window the edge case did not occur, and the comparison below
  // would prove little.
  ASSERT_GT(read_after, 0u) << "no upload was in flight at the window's end";
  const double sink_mbps = mbps(read_inside, window_secs);
  // Counting whole uploads could be wrong by up to one upload per worker, 0.6 of 2 s or 30
  // percent, so a tolerance of 10 percent can tell the two methods apart. The message prints the
  // whole-upload figure for comparison.
  EXPECT_NEAR(m->upload_mbps, sink_mbps, 0.1 * sink_mbps)
      << "whole uploads: " << mbps(m->upload_whole_late_bytes, window_secs);
  EXPECT_EQ(upload_lines(), std::vector<std::string>{});
}

// The one run with the real phase lengths (about 20 s), through the command
// and the blocking pool, on a paced loopback service.
TEST_F(ManualSpeedTest, TheCommandRunsTheFullLengthTest) {
  make_database();
  server_.set_download_rate(2'000'000);
  server_.set_upload_rate(1'000'000);
  // The command builds its own environment, so env_ and its short phases do not apply; these
  // variables are what keeps the run on loopback.
  data_.env().set("BROLT_SPEEDTEST_URL", server_.base_url());
  data_.env().set("BROLT_SPEEDTEST_FALLBACK_URL", fallback_.base_url());
  data_.env().unset("DBUS_SESSION_BUS_ADDRESS");
  test::MeasurementCalls calls;
  // Holds back what the command prints. The capture ends before the first ASSERT, so a failure
  // cannot leave stdout captured.
  testing::internal::CaptureStdout();
  CommandAnswer a = calls.call("trigger_manual_speed_test", nlohmann::json::object(), "any-window");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a.ok) << a.value;
  auto j = nlohmann::ordered_json::parse(a.value);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"download_mbps", "upload_mbps", "ping_ms", "jitter_ms", "status", "is_vpn",
                                            "vpn_warning", "connection_medium", "link_speed_mbps",
                                            "wifi_bottleneck_detected", "stored"}));
  EXPECT_EQ(j["status"], "none");
  EXPECT_EQ(j["stored"], true);
  EXPECT_GT(j["download_mbps"].get<double>(), 0.0);
  EXPECT_GT(j["upload_mbps"].get<double>(), 0.0);
  // A 25 MB answer at 2 MB/s takes far longer than 1.2 s: no request grows.
  bool grown = false;
  // The closing & ends the number, so just the exact grown size matches.
  for (const auto& q : server_.requests()) grown = grown || q.query.starts_with("bytes=50000000&");
  EXPECT_FALSE(grown);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].source, "manual-app");
  EXPECT_DOUBLE_EQ(j["download_mbps"].get<double>(), round_to_hundredths(stored[0].down));
}

}  // namespace
}  // namespace brolt
