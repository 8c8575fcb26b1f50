/*
 * Records the requests that reach its handler and answers them from a script kept per path. Tests
 * fill the script and read the record from their own threads while the library's threads run the
 * handler, so both sides go through the one mutex in Impl. The condition variable serves two
 * waits: a test waiting for requests to arrive, and a delayed answer waiting for its time or for
 * shutdown.
 */
#include "testing/servers/scripted_http_server.h"

#include <httplib.h>
#include <strings.h>

#include <stdexcept>

namespace brolt::test {

// Header names match without regard to case, and the first match wins. Lengths are compared first,
// so "Content" does not match "Content-Type" and the view needs no terminating zero.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

struct ScriptedHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests arrived, or stopping
  bool stopping = false;
  std::map<std::string, std::deque<ScriptedAnswer>, std::less<>> queued;
  std::map<std::string, ScriptedAnswer, std::less<>> defaults;
  std::vector<RecordedRequest> recorded;

  // The caller must hold mu. Queued answers are used once, in order, then the path's default
  // repeats, then 404: with one 500 pushed and a default of 200, three requests get 500, 200, 200.
  ScriptedAnswer next_answer(const std::string& path) {
    if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
      ScriptedAnswer a = std::move(q->second.front());
      q->second.pop_front();
      return a;
    }
    if (auto d = defaults.find(path); d != defaults.end()) return d->second;
    return ScriptedAnswer{404, "", "text/plain"};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      // The library adds the peer's addresses as pseudo headers.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    ScriptedAnswer a;
    {
      std::unique_lock lock(mu);
      // Recording and choosing the answer happen under one lock, so the order of the record is the
      // order in which answers were handed out.
      recorded.push_back(std::move(r));
      a = next_answer(req.path);
      cv.notify_all();
      // The wait gives up mu, so a delayed answer does not hold up other requests or the test's
      // own calls.
      if (a.delay.count() > 0) cv.wait_for(lock, a.delay, [&] { return stopping; });
    }
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    // An answer with neither body nor type leaves the content unset; a type alone still sets an
    // empty body.
    if (!a.body.empty() || !a.content_type.empty()) res.set_content(a.body, a.content_type);
  }
};

ScriptedHttpServer::ScriptedHttpServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Every method and path lands in one handler (after the body is read).
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Patch(".*", handler);
  impl->server.Delete(".*", handler);
  impl->server.Options(".*", handler);
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted server: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

void ScriptedHttpServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set before the server is stopped, to cut short handlers that are waiting out a delay; the
    // join would otherwise last as long as they do. A repeated stop() finds the thread no longer
    // joinable.
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ScriptedHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ScriptedHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void ScriptedHttpServer::push(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(answer));
}

void ScriptedHttpServer::set_default(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[path] = std::move(answer);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> ScriptedHttpServer::requests_for(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

bool ScriptedHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Counts the requests since the start, not since this call, so it returns at once if n have
  // already come. False means the limit ran out first.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->recorded.size() >= n; });
}

}  // namespace brolt::test
