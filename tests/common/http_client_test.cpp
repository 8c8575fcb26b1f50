/*
 * Drives http_send against a real httplib server on the loopback interface, which the fixture
 * starts before each test and stops after it. Each route shows one behaviour: an echo, a late
 * answer, an error status or a large body. The echo handler also stores the request it got, so a
 * test can check both what went out and what came back.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/http_client.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Post("/echo", [this](const httplib::Request& r, httplib::Response& res) {
      seen = r;
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content("got:" + r.body, "text/plain");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server.Get("/limited", [](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_content("{}", "application/json");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    // Port 0 is never used in a URL: the system picks a free port here, before the server thread
    // starts, so url() has the real number in every test body.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // Stopping makes listen_after_bind return, and only then can the join finish; destroying a
    // thread still joinable would end the process.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  httplib::Server server;
  httplib::Request seen;
  int port = 0;
  std::thread thread;
};

TEST_F(HttpClientTest, PostSendsHeadersAndBodyWithoutUserAgent) {
  HttpRequest req;
  req.method = "POST";
  req.url = url("/echo");
  req.headers = {{"apikey", "k"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto res = http_send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"(got:{"a":1})");
  // Set as X-Reply and looked up as x-reply: header names match in either case.
  EXPECT_EQ(res->header("x-reply"), "yes");
  EXPECT_EQ(seen.get_header_value("apikey"), "k");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(seen.has_header("User-Agent"));
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST_F(HttpClientTest, StatusesAreResponsesAndTransportFailuresAreErrors) {
  auto limited = http_send({.url = url("/limited")});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");

  // The handler sleeps 1500 ms against a limit of 200 ms, so the client must give up first.
  auto slow = http_send({.url = url("/slow"), .timeout = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();

  // A body of 4096 bytes against a limit of 1000 is an error, not a shortened body.
  auto big = http_send({.url = url("/big"), .max_body_bytes = 1000});
  EXPECT_FALSE(big);

  auto refused = http_send({.url = "http://127.0.0.1:1/", .timeout = 2000ms});
  EXPECT_FALSE(refused);
  EXPECT_FALSE(http_send({.url = "file:///etc/passwd"}));
}

}  // namespace
}  // namespace brolt
