#include "testing/servers/doh_server.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace brolt::test {

std::string dns_wire_answer(std::string_view name) {
  std::string m;
  // DNS numbers go high byte first: 0x8180 is written as 81 80.
  auto u16 = [&m](unsigned v) {
    m.push_back(static_cast<char>(v >> 8));
    m.push_back(static_cast<char>(v & 0xff));
  };
  u16(0);       // id: 0 over HTTPS
  u16(0x8180);  // response, recursion desired and available, no error
  u16(1);       // one question
  u16(1);       // one answer
  u16(0);
  u16(0);
  size_t start = 0;
  // Each label goes out as its length and then its bytes: "example.com" becomes 7 example 3 com,
  // and the zero after the loop ends the name. An empty label stops the loop, so a trailing dot
  // adds nothing. Labels must be at most 63 bytes, the format's limit.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) break;
    m.push_back(static_cast<char>(label.size()));
    m.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  m.push_back('\0');
  u16(1);       // type A
  u16(1);       // class IN
  // The two top bits mark a pointer and the rest is an offset: 12, just past the 12-byte header,
  // where the question's name starts.
  u16(0xc00c);  // the question's name
  u16(1);
  u16(1);
  // The TTL is a 32-bit field, written as a high half of 0 and a low half of 300.
  u16(0);
  u16(300);  // TTL
  u16(4);
  // The length is passed because the address contains a zero byte, at which a plain C string would
  // end.
  m.append("\xc0\x00\x02\x01", 4);
  return m;
}

struct DohServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards stopping, script, standing and seen.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::deque<DohAnswer> script;
  DohAnswer standing;
  std::vector<DohRequest> seen;

  static std::string json_body(const DohRequest& q, const DohAnswer& a) {
    std::string fqdn = q.name + ".";
    nlohmann::ordered_json j;
    j["Status"] = 0;
    j["TC"] = false;
    j["RD"] = true;
    j["RA"] = true;
    if (a.ad) j["AD"] = *a.ad;
    j["CD"] = false;
    j["Question"] = nlohmann::ordered_json::array({{{"name", fqdn}, {"type", 1}}});
    if (a.records >= 0) {
      auto list = nlohmann::ordered_json::array();
      for (int i = 0; i < a.records; ++i)
        list.push_back({{"name", fqdn}, {"type", 1}, {"TTL", 300}, {"data", "192.0.2." + std::to_string(i + 1)}});
      j["Answer"] = list;
    }
    return j.dump();
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    DohRequest q{req.get_header_value("Accept"), req.get_param_value("name"), req.get_param_value("type"),
                 req.remote_port};
    DohAnswer a;
    {
      std::unique_lock lock(mu);
      // Recorded before any delay, so a test can see a request whose answer is still held back.
      seen.push_back(q);
      if (!script.empty()) {
        a = script.front();
        script.pop_front();
      } else {
        a = standing;
      }
      // The wait releases the mutex, so other requests go on meanwhile, and stop() can cut it
      // short.
      if (a.delay.count() > 0) cv.wait_for(lock, a.delay, [&] { return stopping; });
    }
    res.status = a.status;
    switch (a.form) {
      case DohAnswer::Form::Json: res.set_content(json_body(q, a), "application/dns-json"); break;
      case DohAnswer::Form::Wire: res.set_content(dns_wire_answer(q.name), "application/dns-message"); break;
      case DohAnswer::Form::NotJson: res.set_content("<html>resolver error</html>", "text/html"); break;
    }
  }
};

DohServer::DohServer() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // A low limit would make the server close busy connections itself, and connections() would then
  // count more than the client's own choice.
  impl->server.set_keep_alive_max_count(1000);
  impl->server.Get("/dns-query",
                   [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
  // Binding comes before the thread starts, so the port is known and a failure can be thrown to
  // the caller.
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("DoH server: cannot bind 127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DohServer::~DohServer() { stop(); }

// Delayed handlers are woken first, since the join waits for them. The lock is released before
// that because they need it to finish. A second call finds no thread to join, so the destructor
// may follow an explicit stop().
void DohServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string DohServer::url(std::string_view name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dns-query?name=" + std::string(name) + "&type=A";
}

// Replaces whatever is left of an earlier script.
void DohServer::script(std::vector<DohAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->script.assign(answers.begin(), answers.end());
}

void DohServer::set_answer(DohAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->standing = answer;
}

std::vector<DohRequest> DohServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// Requests from ports 50001, 50001 and 50002 count as 2.
size_t DohServer::connections() const {
  std::lock_guard lock(impl_->mu);
  std::set<int> ports;
  for (const auto& r : impl_->seen) ports.insert(r.remote_port);
  return ports.size();
}

}  // namespace brolt::test
