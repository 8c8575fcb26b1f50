// A shield add-on world for tests: the stand-in add-on on loopback, a
// temporary user folder and source folder, a fake clock for the fixed waits,
// logon tasks in memory, and the Linux host with a recording spawner, a fake
// /proc and a recording file manager, so that no test ends a process or opens
// a window on the host.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "desktop/core/network/shield_addon.h"
#include "platform/folder_dialogs.h"
#include "platform/testing/fake_logon_tasks.h"
#include "testing/servers/probe_target_server.h"
#include "testing/servers/shield_addon_server.h"
#include "tests/support/test_env.h"

namespace brolt::test {

struct SpawnCall {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const SpawnCall&) const = default;
};

inline void PrintTo(const SpawnCall& c, std::ostream* os) {
  *os << c.program;
  for (const auto& a : c.args) *os << " [" << a << "]";
}

class ShieldRig {
 public:
  static constexpr uid_t kUser = 1000;

  // `root`: the desktop runs as root, which needs no consent prompt.
  explicit ShieldRig(bool root = false) : start_(clock.mono()) {
    LinuxShieldHostParts parts;
    parts.spawn = [this](const std::string& program, const std::vector<std::string>& args) -> Status {
      std::lock_guard lock(mu_);
      spawns_.push_back({program, args});
      return {};
    };
    parts.proc_root = tmp / "proc";
    parts.kill = [this](pid_t pid) {
      std::lock_guard lock(mu_);
      killed_.push_back(pid);
    };
    parts.uid = kUser;
    parts.elevated = root;
    host = make_linux_shield_host(std::move(parts));
    set_file_revealer(revealer_);
  }
  ~ShieldRig() { set_file_revealer(nullptr); }

  fs::path addon_folder() const { return tmp / "user" / "brolt" / "addons" / "shield"; }
  fs::path source_folder() const { return tmp / "source"; }
  fs::path installed_program() const { return addon_folder() / "brolt-shield"; }

  // A program file in the user's add-on folder.
  void install() { write_text(installed_program(), "#!/bin/sh\n"); }

  // The environment against `api` (the stand-in, or a refusing port). The
  // time limits are generous, so that a loaded machine answers within them;
  // a test of a limit sets its own.
  ShieldEnv env(std::string api) {
    ShieldEnv e{std::move(api),
                addon_folder(),
                source_folder(),
                linux_shield_files(),
                clock,
                *host,
                tasks,
                [this](const fs::path&) { return elevate; },
                [this] { return probe ? probe() : std::vector<ProbeResult>{}; }};
    for (auto* limit : {&e.timeouts.status, &e.timeouts.start, &e.timeouts.switch_profile, &e.timeouts.stop,
                        &e.timeouts.restart, &e.timeouts.watchdog, &e.timeouts.autostart, &e.timeouts.autotune})
      *limit = std::chrono::seconds(10);
    return e;
  }
  ShieldEnv env() { return env(addon.base_url()); }
  ShieldEnv silent_env() { return env("http://" + closed.host()); }

  // How long the fixed waits took on the fake clock.
  std::chrono::milliseconds waited() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start_);
  }

  // A process in the fake /proc.
  void add_process(pid_t pid, uid_t uid, const std::string& exe) {
    fs::path dir = tmp / "proc" / std::to_string(pid);
    write_text(dir / "status", "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                                   std::to_string(uid) + "\t" + std::to_string(uid) + "\n");
    fs::create_symlink(exe, dir / "exe");
  }

  std::vector<SpawnCall> spawns() {
    std::lock_guard lock(mu_);
    return spawns_;
  }
  std::vector<pid_t> killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }
  // Folders shown in the file manager.
  std::vector<std::string> shown() {
    std::lock_guard lock(revealer_->mu);
    return revealer_->shown;
  }

  TempDir tmp;
  ShieldAddonServer addon;
  ClosedTcpPort closed;
  FakeClock clock;
  FakeLogonTasks tasks;
  std::unique_ptr<ShieldHost> host;
  bool elevate = false;
  std::function<std::vector<ProbeResult>()> probe;

 private:
  struct Revealer final : FileRevealer {
    std::mutex mu;
    std::vector<std::string> shown;
    Status reveal(const std::string& path, bool select_file) override {
      std::lock_guard lock(mu);
      shown.push_back(select_file ? "select " + path : path);
      return {};
    }
  };

  std::shared_ptr<Revealer> revealer_ = std::make_shared<Revealer>();
  MonoTime start_;
  std::mutex mu_;
  std::vector<SpawnCall> spawns_;
  std::vector<pid_t> killed_;
};

}  // namespace brolt::test
