// Logon tasks as systemd user units: the user manager starts every unit that
// default.target wants when the user's first session begins.
#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "platform/autostart.h"
#include "platform/logon_task.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The name becomes a file name, so '/' is refused and the unit cannot land outside unit_dir().
// With ".service" added, the longest name has 208 bytes, below the usual limit of 255.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// A task is a unit file under config_home_ plus the link that enabling it makes. The runner is
// borrowed and must outlive this object.
class SystemdUserLogonTasks final : public LogonTasks {
 public:
  SystemdUserLogonTasks(ProcessRunner& runner, fs::path config_home)
      : runner_(runner), config_home_(std::move(config_home)) {}

  // Both checks run before anything is written. No separate daemon-reload is needed, since
  // systemctl enable reloads the user manager's configuration itself. The program is not started
  // now, only at the next start of default.target.
  Status create(const LogonTask& task) override {
    if (!valid_name(task.name)) return fail("invalid task name: " + task.name);
    if (!task.program.is_absolute()) return fail("not an absolute program path: " + task.program.string());
    std::error_code ec;
    fs::create_directories(unit_dir(), ec);
    if (ec) return fail(ec.message());
    if (auto st = write_file_atomic(unit_path(task.name), systemd_user_unit(task), 0644); !st) return st;
    return systemctl({"enable", unit(task.name)});
  }

  // A user's own unit needs no administrator: the plain try's outcome stands.
  void create_elevated(const LogonTask&) override {}

  Status remove(std::string_view name) override {
    if (!valid_name(name)) return fail("invalid task name: " + std::string(name));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(unit_path(name), ec))) return {};  // none of ours
    // Disabling needs the unit file, so it comes before the deletion. When it fails the file
    // stays, and the removal can be tried again.
    if (auto st = systemctl({"disable", unit(name)}); !st) return st;
    fs::remove(unit_path(name), ec);
    if (ec) return fail(ec.message());
    return {};
  }

  void remove_elevated(std::string_view) override {}

  // Asks whether the unit is enabled, not whether its file is there: a unit that was written but
  // never enabled counts as absent. An invalid name is answered without running anything.
  bool exists(std::string_view name) override {
    return valid_name(name) && systemctl({"is-enabled", "--quiet", unit(name)}).has_value();
  }

 private:
  static std::string unit(std::string_view name) { return std::string(name) + ".service"; }
  fs::path unit_dir() const { return config_home_ / "systemd" / "user"; }
  fs::path unit_path(std::string_view name) const { return unit_dir() / unit(name); }

  Status systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "--user");
    // The same configuration folder as the unit file, whatever the caller's environment says.
    auto out = runner_.run(
        ProcessRequest{"systemctl", std::move(args), std::nullopt, 30s, {{"XDG_CONFIG_HOME", config_home_.string()}}});
    if (!out) return fail(out.error());
    if (out->exit_code != 0) {
      std::string err = utf8_lossy(out->err);
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      return fail(err.empty() ? fmt::format("systemctl exited with code {}", out->exit_code) : err);
    }
    return {};
  }

  ProcessRunner& runner_;
  fs::path config_home_;
};

}  // namespace

// Control characters are escaped, not refused as in exec_start_word, so this cannot fail: a"b%
// followed by a tab becomes "a\"b%%\x09". A line break turns into \x0a and cannot end the
// directive. An empty argument gives "" and still reaches the program as an argument.
std::string systemd_exec_arg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%' || c == '$') {
      // Specifiers and variables are expanded inside quotes too.
      out += c;
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The name goes into Description= unescaped, so it relies on the valid_name() check in create().
// Program and arguments are quoted one by one, which keeps blanks inside an argument from
// splitting it.
std::string systemd_user_unit(const LogonTask& task) {
  std::string exec = systemd_exec_arg(task.program.string());
  for (const auto& a : task.args) exec += " " + systemd_exec_arg(a);
  return "[Unit]\nDescription=" + task.name + " at logon\n\n[Service]\nType=simple\nExecStart=" + exec +
         "\n\n[Install]\nWantedBy=default.target\n";
}

std::unique_ptr<LogonTasks> make_systemd_user_logon_tasks(ProcessRunner& runner, fs::path config_home) {
  return std::make_unique<SystemdUserLogonTasks>(runner, std::move(config_home));
}

LogonTasks& system_logon_tasks() {
  // Built on the first call and kept until exit, so a later change of XDG_CONFIG_HOME in this
  // process has no effect here.
  static auto tasks = make_systemd_user_logon_tasks(system_process_runner(), xdg_config_home());
  return *tasks;
}

}  // namespace brolt
