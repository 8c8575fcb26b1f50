/*
 * Checks the path a finished speed test takes to the backend: the geolocation answer is read, a
 * VPN is looked for, the saved settings give consent and place, and one JSON body is built and
 * posted. The first tests call each stage directly with literal text. The fixture's tests run the
 * whole path against a local scripted server, with settings in a temporary data folder. Answers
 * are queued and settings written before each submission, and the requests and log lines it leaves
 * are then compared. Both pile up across the submissions of one test.
 */
#include <gtest/gtest.h>

#include "common/received_records.h"
#include "common/service_log.h"
#include "service/submission.h"
#include "testing/servers/scripted_http_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using test::ScriptedAnswer;

// The geolocation answer as both programs read it.
std::optional<GeoConnectionInfo> parse_geo_connection_info(std::string_view body) {
  // The reason for a refusal is dropped here: callers learn only that the body was unreadable.
  auto geo = read_geo_connection_info_text(body);
  if (!geo) return std::nullopt;
  return *geo;
}

// One bad field refuses the whole body: a null or quoted flag, a numeric name, a repeated key. A
// null name and an unknown key such as "extra" do no harm.
TEST(GeoConnection, StrictReading) {
  struct Case {
    const char* body;
    bool readable;
  } cases[] = {
      {R"({"ip":"1.2.3.4","isp":"WE","mobile":false,"extra":[1]})", true},
      {R"({"isp":null,"proxy":true})", true},
      {R"({"proxy":null})", false},
      {R"({"proxy":"true"})", false},
      {R"({"isp":5})", false},
      {R"({"isp":"a","isp":"b"})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_geo_connection_info(c.body).has_value(), c.readable) << c.body;
}

// Either flag is enough alone, and so is a telling name in org, isp or as, whatever its case.
// Being mobile does not count.
TEST(GeoConnection, VpnJudgement) {
  struct Case {
    const char* body;
    bool vpn;
  } cases[] = {
      {R"({"proxy":true})", true},           {R"({"hosting":true})", true},
      {R"({"org":"MULLVAD VPN AB"})", true}, {R"({"isp":"Protonmail-like Networks"})", true},
      {R"({"as":"AS9009 hide.me"})", true},  {R"({"isp":"Telecom Egypt","org":"TE Data","mobile":true})", false},
  };
  // The optional is dereferenced unchecked, so a body added to this table must be one the strict
  // reader accepts.
  for (const auto& c : cases) EXPECT_EQ(is_vpn_provider(*parse_geo_connection_info(c.body)), c.vpn) << c.body;
}

TEST(SubmissionContext, FromConfigText) {
  auto ctx = parse_submission_context(
      R"({"isp":"Auto-detected ISP","city":"Alexandria","district":"","user_id":"","telemetry_opt_in":"no","trust_token":"  tok  "})");
  // The placeholder is matched by exact case: this spelling means no ISP, while the lower-case one
  // below is kept as a name.
  EXPECT_EQ(ctx.isp, std::nullopt);
  EXPECT_EQ(ctx.city, "Alexandria");
  EXPECT_EQ(ctx.district, std::nullopt);
  // Unlike an empty district, an empty user_id stays an empty string.
  EXPECT_EQ(ctx.user_id, "");
  EXPECT_FALSE(ctx.telemetry_opt_in);  // a consent that cannot be read is none
  EXPECT_EQ(ctx.trust_token, "tok");
  ctx = parse_submission_context(
      R"({"isp":"auto-detected isp","telemetry_opt_in":false,"trust_token":"   ","district":7})");
  EXPECT_EQ(ctx.isp, "auto-detected isp");
  EXPECT_FALSE(ctx.telemetry_opt_in);
  EXPECT_EQ(ctx.trust_token, std::nullopt);
  // A value of the wrong type reads as absent and leaves the other fields usable.
  EXPECT_EQ(ctx.district, std::nullopt);
  // Broken settings refuse consent, whereas readable settings without the key grant it.
  ctx = parse_submission_context("{broken");
  EXPECT_FALSE(ctx.telemetry_opt_in);
  EXPECT_FALSE(ctx.isp);
  EXPECT_TRUE(parse_submission_context(R"({"isp":"WE"})").telemetry_opt_in);  // never chose
}

TEST(SpeedTestSubmission, BodyBytes) {
  SpeedTestFigures f{48.5, 9.0, 21, 3, "normal"};
  // The whole text is compared, so key order and number form matter: 9.0 keeps its decimal.
  // Unknown places are sent as null, but an absent user_id or trust_token leaves its key out.
  EXPECT_EQ(build_speed_test_submission(f, {}, std::nullopt, "ethernet", "brolt_anon_x"),
            R"({"accuracy_m":null,"city":null,"connection_medium":"ethernet","connection_type":null,"country":null,)"
            R"("district":null,"download_mbps":48.5,"isp":"Unknown","jitter_ms":3,"location_confidence":"very_coarse",)"
            R"("location_source":"wifi_ip","ping_ms":21,"placement_level":"governorate","session_id":"brolt_anon_x",)"
            R"("source":"auto-app","upload_mbps":9.0})");
  SubmissionContext ctx;
  ctx.district = "Maadi";
  ctx.user_id = "u-1";
  ctx.trust_token = "t";
  auto geo = parse_geo_connection_info(R"({"isp":"TE Data","city":"Cairo","country":"Egypt","countryCode":"EG"})");
  // The saved district alone raises the placement to adm3 with 500 m accuracy, though city and ISP
  // still come from the geolocation answer. The country code wins over the country name.
  EXPECT_EQ(
      build_speed_test_submission({10, 0, 5, 1, "upload_failed"}, ctx, geo, "wifi", "brolt_anon_y"),
      R"({"accuracy_m":500,"city":"Cairo","connection_medium":"wifi","connection_type":null,"country":"EG",)"
      R"("district":"Maadi","download_mbps":10.0,"isp":"TE Data","jitter_ms":1,"location_confidence":"precise",)"
      R"("location_source":"saved","ping_ms":5,"placement_level":"adm3","session_id":"brolt_anon_y","source":"auto-app",)"
      R"("trust_token":"t","upload_mbps":null,"user_id":"u-1"})");
  // A failed upload is null whatever was measured, even 3.2. A failed test nulls only a zero, and
  // a normal result keeps its 0.0 as a real figure.
  struct Case {
    const char* status;
    double up;
    bool null_upload;
  } uploads[] = {
      {"test_failed", 0.0, true}, {"test_failed", 3.2, false}, {"upload_failed", 3.2, true}, {"normal", 0.0, false}};
  for (const auto& c : uploads) {
    auto body = build_speed_test_submission({1, c.up, 1, 1, c.status}, {}, std::nullopt, "wifi", "d");
    EXPECT_EQ(body.find(R"("upload_mbps":null)") != std::string::npos, c.null_upload) << c.status << " " << c.up;
  }
  auto country_name = parse_geo_connection_info(R"({"country":"Egypt"})");
  EXPECT_NE(build_speed_test_submission(f, {}, country_name, "wifi", "d").find(R"("country":"Egypt")"),
            std::string::npos);
}

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The echo setting is not part of the fixture, so TearDown has to turn it back on for tests
    // that run later.
    set_service_log_echo(false);
    dir.env().set("BROLT_BACKEND_URL", server.base_url());
    dir.env().set("BROLT_BACKEND_ANON_KEY", "anon-key");
  }
  void TearDown() override { set_service_log_echo(true); }
  // The medium is fixed, so the result does not depend on the machine's network. Each line is
  // copied into a string because the view need not outlive the callback.
  void submit() {
    submit_automated_speed_test([this](std::string_view l) { lines.emplace_back(l); }, {50.25, 10, 20, 2, "normal"},
                                SubmissionEnv{[] { return std::string("ethernet"); }});
  }
  test::DataDirFixture dir;
  test::ScriptedHttpServer server;
  std::vector<std::string> lines;
};

TEST_F(SubmitTest, PostsWithTheBackendHeadersAndLogsTheAnswer) {
  test::write_text(config_path(), R"({"isp":"WE","telemetry_opt_in":true})");
  server.push("/functions/v1/geo", ScriptedAnswer::json(R"({"countryCode":"EG","isp":"TE"})"));
  server.push("/functions/v1/submit-speedtest", ScriptedAnswer::json(R"({"ok":true})", 201));
  submit();
  auto geo = server.requests_for("/functions/v1/geo");
  // Asserted rather than expected, since the next lines index the first request.
  ASSERT_EQ(geo.size(), 1u);
  EXPECT_EQ(geo[0].method, "GET");
  EXPECT_EQ(geo[0].header("apikey"), "anon-key");
  EXPECT_EQ(geo[0].header("Authorization"), "Bearer anon-key");
  EXPECT_FALSE(geo[0].header("User-Agent"));
  auto posts = server.requests_for("/functions/v1/submit-speedtest");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  // The saved ISP "WE" wins over the "TE" of the geolocation answer, which still supplies the
  // country.
  EXPECT_NE(posts[0].body.find(R"("country":"EG","district":null,"download_mbps":50.25,"isp":"WE")"),
            std::string::npos);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[SPEED TEST] Telemetry opt-in enabled. Submitting speed test to Supabase Edge Function...");
  EXPECT_TRUE(lines[1].starts_with("[SPEED TEST] Connection medium detected: 'ethernet' | Device ID: 'brolt_anon_"));
  EXPECT_EQ(lines[2],
            R"([SPEED TEST] Successfully submitted speed test to Supabase: HTTP 201 Created | Response: {"ok":true})");
}

TEST_F(SubmitTest, VpnConsentAndFailures) {
  server.push("/functions/v1/geo", ScriptedAnswer::json(R"({"org":"NordVPN"})"));
  submit();
  EXPECT_EQ(lines.back(), "[SPEED TEST] VPN detected — skipping Supabase submission to protect public stats.");
  EXPECT_TRUE(server.requests_for("/functions/v1/submit-speedtest").empty());

  test::write_text(config_path(), R"({"telemetry_opt_in":false})");
  submit();
  EXPECT_EQ(server.requests_for("/functions/v1/geo").size(), 2u);  // asked even without consent
  EXPECT_TRUE(lines.back().starts_with("[SPEED TEST] Telemetry opt-in disabled"));
  EXPECT_TRUE(server.requests_for("/functions/v1/submit-speedtest").empty());

  // Replaces the refusal written above: an empty object holds no choice, so this submission goes
  // out.
  test::write_text(config_path(), "{}");
  server.push("/functions/v1/geo", ScriptedAnswer::json(R"({"proxy":null})"));  // unreadable: not a VPN
  server.push("/functions/v1/submit-speedtest", ScriptedAnswer::json("slow down", 429));
  submit();
  EXPECT_EQ(lines.back(),
            "[SPEED TEST] Supabase Edge Function returned non-success status: HTTP 429 Too Many Requests | Response: "
            "slow down");
  // Index 0 is this submission's post, as the two before it sent none. The unreadable answer
  // leaves the country null.
  EXPECT_NE(server.requests_for("/functions/v1/submit-speedtest")[0].body.find(R"("country":null)"), std::string::npos);

  // With the server gone the geolocation request fails too, yet the last line is about the POST: a
  // failed lookup does not end the submission.
  server.stop();
  submit();
  EXPECT_TRUE(lines.back().starts_with("[SPEED TEST] Network error during Edge Function POST: ")) << lines.back();
}

}  // namespace
}  // namespace brolt
