/*
 * Checks how backend calls and latency probes are built, sent and reported, by scripting answers
 * on an HTTP server and reading back the requests it recorded. Apart from the settings test, each
 * test makes its own server, pushes an answer for a path, makes the call, then compares the result
 * with what the server saw. The push has to come first, because the calls block until they have a
 * result. Settings reach the client through environment variables held by a guard, or as an
 * explicit value.
 */
#include <gtest/gtest.h>

#include "common/backend_client.h"
#include "testing/servers/scripted_http_server.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

TEST(BackendClient, SettingsComeFromTheEnvironment) {
  test::EnvGuard env;
  env.unset("BROLT_BACKEND_URL");
  env.unset("BROLT_BACKEND_ANON_KEY");
  EXPECT_TRUE(backend_settings().base_url.starts_with("https://"));
  env.set("BROLT_BACKEND_URL", "http://127.0.0.1:9/");
  env.set("BROLT_BACKEND_ANON_KEY", "anon.key.value");
  EXPECT_EQ(backend_settings().base_url, "http://127.0.0.1:9");
  EXPECT_EQ(backend_settings().anon_key, "anon.key.value");
}

TEST(BackendClient, EveryCallCarriesTheKeyTwiceAndNoUserAgent) {
  test::ScriptedHttpServer server;
  test::EnvGuard env;
  env.set("BROLT_BACKEND_URL", server.base_url());
  env.set("BROLT_BACKEND_ANON_KEY", "k.e.y");
  struct Call {
    BackendCall call;
    const char* method;
    const char* path;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout;
  };
  std::vector<Call> calls = {
      {BackendCall::Geolocation, "GET", "/functions/v1/geo", std::nullopt, 4s},
      {BackendCall::SpeedTestSubmit, "POST", "/functions/v1/submit-speedtest", R"({"ping_ms":12})", 10s},
      {BackendCall::OutageReport, "POST", "/functions/v1/submit-outage", R"({"issue_type":"Packet Loss"})", 5s},
      {BackendCall::LatencyTelemetry, "POST", "/rest/v1/rpc/submit_latency_telemetry", R"({"p_samples":[]})", 5s},
      {BackendCall::QuotaTelemetry, "POST", "/rest/v1/rpc/submit_quota_telemetry", R"({"p_telemetry":{}})", 5s},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.path);
    // The limit is read from the endpoint's description, so no call has to run into it here.
    EXPECT_EQ(backend_endpoint(c.call).timeout, c.timeout);
    // A 201 instead of the usual 200 shows that the status is handed through unchanged.
    server.push(c.path, test::ScriptedAnswer::json(R"({"id":"r1"})", 201));
    auto res = backend_send(c.call, c.body);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"id":"r1"})");
    auto seen = server.requests_for(c.path);
    // Must stop the test on failure, since the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].header("apikey"), "k.e.y");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer k.e.y");
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
    if (c.body) {
      EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
      EXPECT_EQ(seen[0].body, *c.body);
    } else {
      // Without a body the header has to be absent, not merely empty.
      EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
      EXPECT_EQ(seen[0].body, "");
    }
  }
  EXPECT_EQ(server.requests().size(), calls.size());  // one attempt each
}

// Any HTTP answer is a result, even a 429; only a failure to get an answer is an error.
TEST(BackendClient, StatusesAndTransportFailures) {
  test::ScriptedHttpServer server;
  BackendSettings s{server.base_url(), "k"};
  server.push("/functions/v1/submit-outage", test::ScriptedAnswer::json("{}", 429));
  auto limited = http_send(backend_request(s, BackendCall::OutageReport, "{}"));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);

  // A server that answers too late: the call's own limit ends it, once.
  server.push("/functions/v1/geo", {.status = 200, .body = "{}", .delay = 10s});
  // The answer is held back for 10 s, far past the 1.5 s limit set below, so the timeout decides
  // the outcome.
  auto req = backend_request(s, BackendCall::Geolocation);
  req.timeout = 1500ms;  // room for a loaded machine to send the request first
  auto late = http_send(req);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("timed out"), std::string::npos) << late.error();
  EXPECT_EQ(server.requests_for("/functions/v1/geo").size(), 1u);

  // Normally nothing listens on port 1, so the connection is refused at once.
  auto refused = backend_send(BackendCall::Geolocation, std::nullopt, BackendSettings{"http://127.0.0.1:1", "k"});
  EXPECT_FALSE(refused);
}

TEST(BackendClient, ProbeLatency) {
  test::ScriptedHttpServer server;
  server.push("/generate_204", {.status = 204, .content_type = ""});
  auto ok = probe_url_latency(server.url("/generate_204"), 3000ms);
  ASSERT_TRUE(ok) << ok.error();
  // A quick answer may measure as 0, so only a negative value would be wrong.
  EXPECT_GE(*ok, 0);

  // A large body is not read: the answer's head is enough.
  server.push("/cdn-cgi/trace", {.status = 200, .body = std::string(8 << 20, 'x'), .content_type = "text/plain"});
  auto big = probe_url_latency(server.url("/cdn-cgi/trace"), 3000ms);
  ASSERT_TRUE(big) << big.error();

  // Unlike a plain send, a probe turns an error status into an error, with the code and its reason
  // phrase as text.
  server.push("/", {.status = 503, .body = "down", .content_type = "text/plain"});
  auto down = probe_url_latency(server.url("/"), 3000ms);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "HTTP 503 Service Unavailable");
  // 599 has no standard reason phrase, so the fixed placeholder text must appear instead.
  server.push("/odd", {.status = 599});
  EXPECT_EQ(probe_url_latency(server.url("/odd"), 3000ms).error(), "HTTP 599 <unknown status code>");

  server.push("/slow", {.status = 200, .delay = 5s});
  auto slow = probe_url_latency(server.url("/slow"), 200ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  auto refused = probe_url_latency("http://127.0.0.1:1/", 3000ms);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  // A transport failure must not read like an answer with a status.
  EXPECT_EQ(refused.error().find("HTTP "), std::string::npos);

  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
  }
}

TEST(ScriptedServer, RedirectsDefaultsAndQueries) {
  test::ScriptedHttpServer server;
  // Answers are matched by path alone: the request below adds "?x=1" and still gets this redirect.
  server.push("/old", test::ScriptedAnswer::redirect("/api/windows.json"));
  // A default answer is not used up: it serves both the redirected request and the direct one
  // after it.
  server.set_default("/api/windows.json", test::ScriptedAnswer::json("[]"));
  auto res = http_send({.url = server.url("/old?x=1"), .follow_redirects = true});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "[]");
  auto again = http_send({.url = server.url("/api/windows.json")});
  EXPECT_EQ(again->body, "[]");
  EXPECT_EQ(http_send({.url = server.url("/nothing")})->status, 404);
  auto all = server.requests();
  // The redirect counts as two requests (/old, then /api/windows.json); the direct fetch and the
  // 404 make four.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].path, "/old");
  EXPECT_EQ(all[0].target, "/old?x=1");
  EXPECT_TRUE(server.wait_for_requests(4, 1s));
}

}  // namespace
}  // namespace brolt
