/*
 * Answers the add-on's control calls over loopback HTTP from an in-memory state that tests read
 * and replace. GET and POST requests go through one handler, which logs the request, applies the
 * scripted delay and forced status, and only then reads or changes the state. One mutex guards the
 * state, the knobs and the log, so tests may call the setters while requests are in flight. The
 * constructor returns once the listener runs; stop() wakes delayed requests and wait() before it
 * joins the listening thread.
 */
#include "testing/servers/shield_addon_server.h"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_util.h"

namespace brolt::test {

using nlohmann::json;

struct ShieldAddonServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards every field below it; mutable so that the const getters can lock it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  ShieldAddonState state;
  std::map<std::string, int> forced_status;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> status_body;
  std::function<void(bool, std::optional<std::string>)> autostart;
  std::vector<AddonRequest> log;

  // Takes no lock itself: the caller must hold mu. Empty optionals become JSON null, so the keys
  // are present in every answer.
  json status_json() const {
    auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
    json name = nullptr;
    // The name stays null without a profile. With one, a set profile_name wins over the table:
    // "eg-we" alone gives "Telecom Egypt / WE (Egypt)", and an id outside the table gives null.
    if (state.profile) name = state.profile_name ? json(*state.profile_name) : opt(profile_name(*state.profile));
    return json{{"running", state.running},
                {"active_profile", opt(state.profile)},
                {"active_profile_name", name},
                {"uptime_seconds", state.uptime_seconds},
                {"watchdog_enabled", state.watchdog},
                {"auto_heals_count", state.auto_heals},
                {"last_auto_heal_at", opt(state.last_auto_heal_at)},
                {"error", opt(state.error)},
                {"network",
                 {{"isp", opt(state.isp)},
                  {"country", opt(state.country)},
                  {"recommended_profile_id", opt(state.recommended_profile)}}}};
  }

  // An unparsable body becomes JSON null, which fails the is_object() checks and ends as 400;
  // /stop and /restart never look at it.
  static json body_of(const httplib::Request& req) { return parse_json(req.body).value_or(json()); }

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Logged ahead of the delay and the forced status, so refused requests and those cut short by
    // stop() show up in requests() too.
    log.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
    if (delay.count() > 0) {
      // Waiting releases mu, so other requests and the setters proceed meanwhile. The knobs below
      // are read after the wait, so a status forced during the delay still applies to this
      // request.
      cv.wait_for(lock, delay, [&] { return stopping; });
      if (stopping) return;
    }
    // Matches the exact path for GET and POST alike and leaves the state untouched: with "/start"
    // forced to 404, a start does not set running.
    if (auto it = forced_status.find(req.path); it != forced_status.end() && it->second != 0) {
      res.status = it->second;
      res.set_content(R"({"error":"refused by the test"})", "application/json");
      return;
    }
    const std::string& p = req.path;
    if (req.method == "GET" && p == "/status") {
      res.set_content(status_body ? *status_body : status_json().dump(), "application/json");
      return;
    }
    if (req.method != "POST") {
      res.status = 404;
      return;
    }
    json body = body_of(req);
    if (p == "/start") {
      // The key is required but may be null: {"profile":"eg-we"} switches profile,
      // {"profile":null} keeps the current one or falls back to "universal", and {} gets 400.
      if (!body.is_object() || !body.contains("profile") ||
          !(body["profile"].is_string() || body["profile"].is_null())) {
        res.status = 400;
        return;
      }
      if (body["profile"].is_string()) state.profile = body["profile"].get<std::string>();
      if (!state.profile) state.profile = "universal";
      state.running = true;
      state.uptime_seconds = 0;
    } else if (p == "/stop") {
      state.running = false;
    } else if (p == "/restart") {
      if (!state.profile) state.profile = "universal";
      state.running = true;
      state.uptime_seconds = 0;
    } else if (p == "/watchdog") {
      if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        res.status = 400;
        return;
      }
      state.watchdog = body["enabled"].get<bool>();
    } else if (p == "/autostart") {
      // Checked before the body, so without a handler even a malformed request gets 501, not 400.
      if (!autostart) {
        res.status = 501;
        return;
      }
      if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        res.status = 400;
        return;
      }
      std::optional<std::string> profile;
      if (body.contains("profile") && body["profile"].is_string()) profile = body["profile"].get<std::string>();
      // The handler is copied and run without the lock, since mu is not recursive and a handler
      // calling state() or set_state() would deadlock. The copy also stays valid if on_autostart()
      // replaces the original meanwhile.
      auto handler = autostart;
      bool enabled = body["enabled"].get<bool>();
      lock.unlock();
      handler(enabled, profile);
      lock.lock();
    } else {
      res.status = 404;
      return;
    }
    res.set_content(R"({"ok":true})", "application/json");
  }
};

ShieldAddonServer::ShieldAddonServer(int port) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Captures the heap-allocated Impl, whose address stays fixed while the listening thread uses
  // it.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  if (port == 0) {
    port_ = impl->server.bind_to_any_port("127.0.0.1");
  } else if (impl->server.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // Covers both ways to fail: a fixed port that is taken leaves port_ at 0, and a failed search
  // for a free one gives a negative value. No thread has started yet, so none needs joining.
  if (port_ <= 0) throw std::runtime_error("shield add-on stand-in: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ShieldAddonServer::~ShieldAddonServer() { stop(); }

// The flag is set before the join because a handler still sleeping in its delay would otherwise
// hold up shutdown. The destructor calls this again after an explicit stop(); the joinable() check
// skips the second join.
void ShieldAddonServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Waits on the flag rather than joining the thread, which leaves the join to stop().
void ShieldAddonServer::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopping; });
}

std::string ShieldAddonServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

ShieldAddonState ShieldAddonServer::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

// Replaces every field, including those the caller left at their defaults. To change one field,
// start from a copy obtained with state().
void ShieldAddonServer::set_state(ShieldAddonState state) {
  std::lock_guard lock(impl_->mu);
  impl_->state = std::move(state);
}

void ShieldAddonServer::set_answer_status(const std::string& path, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->forced_status[path] = status;
}

void ShieldAddonServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

void ShieldAddonServer::set_status_body(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  impl_->status_body = std::move(body);
}

void ShieldAddonServer::on_autostart(std::function<void(bool, std::optional<std::string>)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->autostart = std::move(handler);
}

std::vector<AddonRequest> ShieldAddonServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<AddonRequest> ShieldAddonServer::requests_for(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<AddonRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

std::optional<std::string> ShieldAddonServer::profile_name(const std::string& id) {
  static const std::map<std::string, std::string> names{
      {"eg-we", "Telecom Egypt / WE (Egypt)"},
      {"universal", "Universal DPI Shield (Global)"},
      {"tr-general", "General DPI Bypass"},
      {"tr-superonline", "Turkcell Superonline (Alt 4: Mode -5 + DNS 5353)"},
      {"tr-superonline-2", "Turkcell Superonline (Alt 2: Pure Mode -5)"},
      {"tr-superonline-5", "Turkcell Superonline (Alt 5: Mode -9 + DNS 1253)"},
  };
  auto it = names.find(id);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace brolt::test
