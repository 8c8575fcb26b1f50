// The manual speed test's submission against the loopback backend stand-in:
// what is read, what is sent, and what the command answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "desktop/core/network/speed_test_submission.h"
#include "platform/testing/fake_net_info.h"
#include "testing/servers/scripted_http_server.h"
#include "tests/desktop/network/measurement_calls.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;
using test::ScriptedAnswer;

// The scripted answers and the recorded requests are both looked up by this one path, so a test
// always inspects the endpoint it scripted.
constexpr const char* kSubmitPath = "/functions/v1/submit-speedtest";

// Only the status and the upload speed vary, because those two decide whether upload_mbps goes out
// as a number or as null. The fixed 48.25, 21 and 3 reappear in the expected body.
BenchmarkResult result(const char* status, double up) {
  BenchmarkResult r;
  r.download_mbps = 48.25;
  r.upload_mbps = up;
  r.ping_ms = 21;
  r.jitter_ms = 3;
  r.status = status;
  return r;
}

// The parse result is dereferenced without a check, so the body must be text the reader accepts.
GeoConnectionInfo geo(const char* body) { return *read_geo_connection_info_text(body); }

class SpeedSubmission : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.env().set("BROLT_BACKEND_URL", backend_.base_url());
    data_.env().set("BROLT_BACKEND_ANON_KEY", "anon-key");
    data_.env().unset("DBUS_SESSION_BUS_ADDRESS");
    protector_ = make_key_file_protector(data_.dir() / "auth.key");
    // env_ only borrows these two: net_ is a fixture member and protector_ keeps ownership, so
    // protector_ must not be replaced without setting env_.protector again.
    env_.net = &net_;
    env_.protector = protector_.get();
    // Lines are kept in the order they were logged, so a test can compare the whole list or just
    // the newest entry.
    env_.log = [this](std::string_view l) { log_.emplace_back(l); };
    fs::create_directories(config_path().parent_path());
  }
  Result<bool> submit(const BenchmarkResult& r, const std::optional<GeoConnectionInfo>& g = std::nullopt) {
    return submit_speed_test_result(r, g, env_);
  }
  // Returns the newest post, which lets a test submit several times and check after each one. An
  // empty list is reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value, and the null json avoids calling back() on an empty vector.
  json last_body() {
    auto posts = backend_.requests_for(kSubmitPath);
    EXPECT_FALSE(posts.empty());
    return posts.empty() ? json() : json::parse(posts.back().body);
  }

  test::DataDirFixture data_;
  test::ScriptedHttpServer backend_;
  FakeNetInfo net_;
  std::unique_ptr<SecretProtector> protector_;
  SpeedSubmissionEnv env_;
  std::vector<std::string> log_;
};

TEST_F(SpeedSubmission, PostsTheManualResultWithTheSavedLocation) {
  // Saved and geolocated values differ on purpose, so the body shows which side each field came
  // from: the provider is "WE Home", not "TE Data". The blanks around the token check that it is
  // trimmed to "tok".
  test::write_text(config_path(),
                   R"({"isp":"WE Home","city":"Giza","district":"Dokki","user_id":"u-7","trust_token":" tok "})");
  backend_.push(kSubmitPath, ScriptedAnswer::json(R"({"ok":true})", 201));
  auto sent =
      submit(result("none", 9.5), geo(R"({"isp":"TE Data","city":"Cairo","country":"Egypt","countryCode":"EG"})"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(*sent);
  // at(0) throws when no post was recorded, which ends the test instead of reading past the end.
  auto post = backend_.requests_for(kSubmitPath).at(0);
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("apikey"), "anon-key");
  EXPECT_EQ(post.header("Authorization"), "Bearer anon-key");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_FALSE(post.header("User-Agent"));
  // Read after the submission, because the submission is what creates this file; the skip test
  // checks that it stays absent when nothing is sent.
  const std::string device_id = test::read_text(device_id_path());
  // Keys in byte order; the saved city wins over the geolocation's, the
  // country code over the country name; 18 keys with a user and a token.
  EXPECT_EQ(post.body,
            R"({"accuracy_m":500,"city":"Giza","connection_medium":"ethernet","connection_type":null,"country":"EG",)"
            R"("district":"Dokki","download_mbps":48.25,"isp":"WE Home","jitter_ms":3,"location_confidence":"precise",)"
            R"("location_source":"saved","ping_ms":21,"placement_level":"adm3","session_id":")" +
                device_id + R"(","source":"manual-app","trust_token":"tok","upload_mbps":9.5,"user_id":"u-7"})");
  // The whole list is compared, so an extra, missing or reordered line fails as well.
  EXPECT_EQ(log_,
            (std::vector<std::string>{
                "[SPEED TEST] Telemetry opt-in enabled. Submitting manual speed test to Supabase Edge Function...",
                "[SPEED TEST] Connection medium detected: 'ethernet' | Device ID: '" + device_id + "'",
                R"([SPEED TEST] Successfully submitted speed test to Supabase: HTTP 201 | Response: {"ok":true})",
            }));
}

TEST_F(SpeedSubmission, WithoutLocationTheCoarseSetAndUnknownProvider) {
  IfRow wifi;
  wifi.index = 2;
  wifi.type = kIfTypeWifi;
  // The route index has to equal the row's index, 2 here, for the medium to resolve to "wifi".
  net_.set_route(2);
  net_.set_row(wifi);
  // An empty district and a city of "Unknown" both count as no saved location.
  test::write_text(config_path(), R"({"district":"","city":"Unknown"})");
  backend_.push(kSubmitPath, ScriptedAnswer::json("{}"));
  ASSERT_TRUE(submit(result("none", 9.5)));
  json body = last_body();
  // The 18 keys of the full body less user_id and trust_token leave 16. The size must be checked
  // before the loop below, because operator[] on a non-const json inserts a null for a missing key
  // and is_null() would then pass.
  EXPECT_EQ(body.size(), 16u);
  EXPECT_EQ(body["isp"], "Unknown");
  for (const char* key : {"city", "country", "district", "accuracy_m", "connection_type"})
    EXPECT_TRUE(body[key].is_null()) << key;
  EXPECT_EQ(body["location_source"], "wifi_ip");
  EXPECT_EQ(body["location_confidence"], "very_coarse");
  EXPECT_EQ(body["placement_level"], "governorate");
  EXPECT_EQ(body["connection_medium"], "wifi");

  struct Case {
    const char* status;
    double up;
    bool null_upload;
  };
  // "upload_failed" drops even a measured 3.0, while "test_failed" drops the upload only when it
  // is 0.0 and keeps 0.5. With "none", 0.0 is a real reading and is sent as a number.
  const Case uploads[] = {
      {"upload_failed", 3.0, true}, {"test_failed", 0.0, true}, {"test_failed", 0.5, false}, {"none", 0.0, false}};
  for (const auto& c : uploads) {
    backend_.push(kSubmitPath, ScriptedAnswer::json("{}"));
    ASSERT_TRUE(submit(result(c.status, c.up)));
    EXPECT_EQ(last_body()["upload_mbps"].is_null(), c.null_upload) << c.status << " " << c.up;
  }
}

TEST_F(SpeedSubmission, SkippedForAVpnOrWithoutConsent) {
  // A hosting network: nothing read, nothing sent, no identifier created.
  test::write_text(config_path(), "{not json");
  auto vpn = submit(result("none", 1), geo(R"({"hosting":true,"isp":"Some Host"})"));
  // A skip is a success that carries false: the first check is on the Result, the second on the
  // value inside it.
  ASSERT_TRUE(vpn);
  EXPECT_FALSE(*vpn);
  EXPECT_EQ(
      log_,
      (std::vector<std::string>{"[SPEED TEST] VPN detected — skipping Supabase submission to protect public stats."}));

  test::write_text(config_path(), R"({"telemetry_opt_in":false})");
  // This location has no hosting flag, so the submission gets past the VPN check and the consent
  // setting decides.
  auto no_consent = submit(result("none", 1), geo(R"({"isp":"TE Data"})"));
  ASSERT_TRUE(no_consent);
  EXPECT_FALSE(*no_consent);
  EXPECT_EQ(log_.back(),
            "[SPEED TEST] Telemetry opt-in disabled (telemetry_opt_in is false or absent in config.json). Skipping "
            "Supabase submission.");
  EXPECT_FALSE(fs::exists(device_id_path()));
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(SpeedSubmission, RefusedAndUnansweredPosts) {
  // This test writes no config.json and the post still goes out, so the false below comes from the
  // scripted 429 and not from the consent check.
  backend_.push(kSubmitPath, ScriptedAnswer::json("slow down", 429));
  auto refused = submit(result("none", 1));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(log_.back(),
            "[SPEED TEST] Supabase Edge Function returned non-success status: HTTP 429 | Response: slow down");

  // The environment still names the stopped server's address, so the post gets no HTTP answer at
  // all. That is an error Result, unlike the 429, which is a success holding false.
  backend_.stop();
  auto lost = submit(result("none", 1));
  ASSERT_FALSE(lost);
  EXPECT_EQ(log_.back(), "[SPEED TEST] Network error during Edge Function POST: " + lost.error());
}

TEST_F(SpeedSubmission, TheCommandChecksTheWindowAndAnswersTheFlag) {
  test::MeasurementCalls calls;
  json r = {{"download_mbps", 95}, {"upload_mbps", 10.5}, {"ping_ms", 12},
            {"jitter_ms", 2},      {"status", "none"},    {"connection_medium", "wifi"}};
  EXPECT_EQ(calls.call("submit_manual_speed_test_result_cmd", {{"result", r}}, "popup"),
            (CommandAnswer{false, "Access denied: command not permitted from window 'popup'"}));
  EXPECT_TRUE(backend_.requests().empty());

  backend_.push(kSubmitPath, ScriptedAnswer::json("{}", 200));
  // The command logs to stdout and not to log_, so the output has to be captured around the call.
  testing::internal::CaptureStdout();
  CommandAnswer sent =
      calls.call("submit_manual_speed_test_result_cmd", {{"result", r}, {"geoInfo", nullptr}}, "dashboard");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent, (CommandAnswer{true, "true"}));
  EXPECT_NE(out.find("[SPEED TEST] Successfully submitted speed test to Supabase: HTTP 200 | Response: {}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(last_body()["download_mbps"], 95.0);

  // A proxy is skipped just as a hosting network is: the command succeeds and answers "false".
  EXPECT_EQ(calls.call("submit_manual_speed_test_result_cmd", {{"result", r}, {"geoInfo", {{"proxy", true}}}}),
            (CommandAnswer{true, "false"}));
  // A result without its status is refused before anything runs.
  r.erase("status");
  CommandAnswer bad = calls.call("submit_manual_speed_test_result_cmd", {{"result", r}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.find("missing field `status`"), std::string::npos) << bad.value;
  // Only the dashboard call posted; the popup, proxy and missing-status calls added nothing.
  EXPECT_EQ(backend_.requests_for(kSubmitPath).size(), 1u);
}

}  // namespace
}  // namespace brolt
