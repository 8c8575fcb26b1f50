#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "platform/service_manager.h"

namespace brolt {
namespace {

// ExecStart= splits at blanks, expands %-specifiers and $variables, and reads
// C escapes inside double quotes: quote the whole path and escape all four.
Result<std::string> exec_start_word(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("the program path holds a control character");
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(ProcessRunner& runner, SystemdOptions options)
      : runner_(runner), options_(std::move(options)) {}

  Status connect() override {
    if (::geteuid() != 0) return fail("Access is denied: the service manager needs root");
    std::error_code ec;
    if (!fs::is_directory(options_.booted_marker, ec)) return fail("systemd is not running on this system");
    return {};
  }

  Status create(const ServiceDefinition& service) override {
    fs::path unit = unit_path(service.name);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(unit, ec)))
      return fail(fmt::format("The specified service already exists ({})", unit.string()));
    auto text = systemd_unit_text(service);
    if (!text) return fail(text.error());
    fs::create_directories(options_.unit_dir, ec);
    if (auto st = write_file_atomic(unit, *text, 0644); !st) return st;
    if (auto st = systemctl({"daemon-reload"}); !st) return st;
    return systemctl({"enable", unit_name(service.name)});
  }

  bool exists(const std::string& name) override {
    std::error_code ec;
    return fs::exists(fs::symlink_status(unit_path(name), ec));
  }

  Status start(const std::string& name) override { return systemctl({"start", "--no-block", unit_name(name)}); }
  Status stop(const std::string& name) override { return systemctl({"stop", "--no-block", unit_name(name)}); }

  Status remove(const std::string& name) override {
    (void)systemctl({"disable", unit_name(name)});
    std::error_code ec;
    if (!fs::remove(unit_path(name), ec) && ec) return fail(ec.message());
    (void)systemctl({"daemon-reload"});
    return {};
  }

 private:
  static std::string unit_name(const std::string& name) { return name + ".service"; }
  fs::path unit_path(const std::string& name) const { return options_.unit_dir / unit_name(name); }

  Status systemctl(std::vector<std::string> args) {
    auto out = runner_.run(ProcessRequest{"systemctl", std::move(args), std::nullopt, std::chrono::seconds(60), {}});
    if (!out) return fail(out.error());
    if (out->exit_code != 0) {
      std::string err = lossy_utf8(out->err);
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return fail(err.empty() ? fmt::format("systemctl exited with status {}", out->exit_code) : err);
    }
    return {};
  }

  ProcessRunner& runner_;
  SystemdOptions options_;
};

}  // namespace

Result<std::string> systemd_unit_text(const ServiceDefinition& service) {
  auto exec = exec_start_word(service.program.string());
  if (!exec) return fail(exec.error());
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart={}\n"
      "User=root\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      service.display_name, *exec);
}

std::unique_ptr<ServiceManager> make_systemd_service_manager(ProcessRunner& runner, SystemdOptions options) {
  return std::make_unique<SystemdServiceManager>(runner, std::move(options));
}

}  // namespace brolt
