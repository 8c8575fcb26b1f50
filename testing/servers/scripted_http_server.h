// A loopback HTTP server that answers by script and records every request:
// the stand-in for the hosted backend, the end-of-life dates service and any
// other plain HTTP peer in tests.
//
//   ScriptedHttpServer server;                       // 127.0.0.1, ephemeral port
//   server.push("/functions/v1/geo", {.status = 200, .body = R"({"city":"Cairo"})"});
//   ... call server.url("/functions/v1/geo") ...
//   auto reqs = server.requests_for("/functions/v1/geo");
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brolt::test {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer json(std::string body, int status = 200) { return ScriptedAnswer{status, std::move(body)}; }
  static ScriptedAnswer redirect(std::string location, int status = 302) {
    ScriptedAnswer a{status, "", "text/plain"};
    a.headers.emplace_back("Location", std::move(location));
    return a;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string target;                                        // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name (names compare without case).
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();  // listening when constructed
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;                  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  // Answers for `path` (without query), used once each in order.
  void push(const std::string& path, ScriptedAnswer answer);
  // The answer for `path` once its queue is empty (default: 404, empty body).
  void set_default(const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_for(std::string_view path) const;
  // Blocks until `n` requests arrived or `limit` passed; true when they did.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace brolt::test
