// A stand-in for the shield add-on: its loopback control API (status, start,
// stop, restart, watchdog, autostart) over programmable state, with knobs for
// an add-on that answers late, with an error status or with an odd body, and
// a log of every request.
//
//   ShieldAddonServer addon;                     // 127.0.0.1, ephemeral port
//   addon.set_answer_status("/start", 404);      // refuse starts
//   ... point the desktop at addon.base_url() ...
//   auto starts = addon.requests_for("/start");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brolt::test {

struct ShieldAddonState {
  bool running = false;
  std::optional<std::string> profile;
  // The running profile's name in place of the add-on's own table's.
  std::optional<std::string> profile_name;
  std::uint64_t uptime_seconds = 0;
  bool watchdog = true;
  std::uint64_t auto_heals = 0;
  std::optional<std::uint64_t> last_auto_heal_at;
  std::optional<std::string> isp = "Telecom Egypt";
  std::optional<std::string> country = "EG";
  std::optional<std::string> recommended_profile = "eg-we";
  std::optional<std::string> error;
};

struct AddonRequest {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
};

class ShieldAddonServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free one); throws when it cannot bind.
  explicit ShieldAddonServer(int port = 0);
  ~ShieldAddonServer();
  ShieldAddonServer(const ShieldAddonServer&) = delete;
  ShieldAddonServer& operator=(const ShieldAddonServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  ShieldAddonState state() const;
  void set_state(ShieldAddonState state);

  // Answers `path` with this status and does nothing else (0: behave normally).
  void set_answer_status(const std::string& path, int status);
  // Answers every request only after `delay` (cut short by stop()).
  void set_delay(std::chrono::milliseconds delay);
  // GET /status answers exactly this body instead of the state.
  void set_status_body(std::optional<std::string> body);
  // What POST /autostart does: enabled, and the profile or none. Without one
  // it answers 501.
  void on_autostart(std::function<void(bool enabled, std::optional<std::string> profile)> handler);

  std::vector<AddonRequest> requests() const;
  std::vector<AddonRequest> requests_for(const std::string& path) const;

  // Blocks until stop() (or the destructor elsewhere).
  void wait();
  void stop();

  // The profile's display name, or none for an id the add-on does not know.
  static std::optional<std::string> profile_name(const std::string& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace brolt::test
