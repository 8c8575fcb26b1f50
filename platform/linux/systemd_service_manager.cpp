/*
 * Installs and drives systemd system units: systemd_unit_text renders a service definition into a
 * unit file, the manager class writes that file and has systemctl act on it, and
 * service_state_from_systemctl_show turns systemctl's property output back into a state. A service
 * name plus ".service" is both the unit's name and its file name in options_.unit_dir, so
 * creating, looking up and removing meet on one path. Commands go through the borrowed
 * ProcessRunner, and the manager remembers nothing between calls but that reference and its
 * options. Root and a running systemd are tested in connect() alone, so it belongs before the
 * other calls.
 */
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "platform/service_manager.h"

namespace brolt {
namespace {

// ExecStart= splits at blanks, expands %-specifiers and $variables, and reads
// C escapes inside double quotes: quote the whole path and escape all four.
Result<std::string> exec_start_word(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    // A line break would end the ExecStart= line and let the rest of the path be read as another
    // directive. The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would
    // be negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("the program path holds a control character");
    // The escape goes out before the character itself, so a"b%c$d becomes a\"b%%c$$d.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

// A path in ReadWritePaths=: quoted, with backslashes, quotes and
// %-specifiers escaped (no $variables there).
Result<std::string> path_word(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("the path holds a control character");
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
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

  // The unit text is rendered before the disk is touched, so a bad definition leaves nothing
  // behind. The reload has to follow the write, so that systemd knows the new file when enable
  // runs. Enabling only arranges the start at boot; start() is a separate call.
  Status create(const ServiceDefinition& service) override {
    fs::path unit = unit_path(service.name);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link under this name counts as an
    // existing service.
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

  // The exit code plays no part here: the printed properties decide. A command that could not be
  // run reads as NotFound.
  ServiceState state(const std::string& name) override {
    auto out = runner_.run(ProcessRequest{"systemctl",
                                          {"show", "-p", "LoadState,ActiveState", unit_name(name)},
                                          std::nullopt,
                                          std::chrono::seconds(60),
                                          {}});
    if (!out) return ServiceState::NotFound;
    return service_state_from_systemctl_show(utf8_lossy(out->out));
  }

  // With --now this also stops the service, and it waits for the stop, unlike stop(). The unit
  // file stays, so exists() is still true afterwards.
  Status disable(const std::string& name) override { return systemctl({"disable", "--now", unit_name(name)}); }

  // The first folder in the list that has the unit wins. Links are followed here, so a dangling
  // one does not count, unlike in exists().
  std::optional<fs::path> packaged_definition(const std::string& name) override {
    for (const auto& dir : options_.package_unit_dirs) {
      std::error_code ec;
      if (fs::exists(dir / unit_name(name), ec)) return dir / unit_name(name);
    }
    return std::nullopt;
  }

  // With --no-block systemctl returns once the job is queued. Success therefore does not mean the
  // service is up; state() tells that.
  Status start(const std::string& name) override { return systemctl({"start", "--no-block", unit_name(name)}); }
  Status stop(const std::string& name) override { return systemctl({"stop", "--no-block", unit_name(name)}); }

  // Disabling comes first because systemctl reads the unit file's [Install] section to find what
  // to undo; the reload comes last so that systemd drops the deleted unit. Neither outcome counts,
  // only the deletion's does. Nothing here stops a running service.
  Status remove(const std::string& name) override {
    (void)systemctl({"disable", unit_name(name)});
    std::error_code ec;
    // fs::remove returns false without an error when the file was already gone, so removing an
    // absent unit succeeds.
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
      std::string err = utf8_lossy(out->err);
      while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
      return fail(err.empty() ? fmt::format("systemctl exited with status {}", out->exit_code) : err);
    }
    return {};
  }

  ProcessRunner& runner_;
  SystemdOptions options_;
};

}  // namespace

// At least one writable path is a precondition of the text below: each path is appended with a
// leading blank, and writable.substr(1), which drops the first blank, would throw on an empty
// string.
Result<std::string> systemd_unit_text(const ServiceDefinition& service) {
  auto exec = exec_start_word(service.program.string());
  if (!exec) return fail(exec.error());
  if (service.writable_paths.empty()) return fail("the service needs a folder to write");
  // The '+' before this command in the unit runs it outside the sandbox, so it can create folders
  // on a file system the service itself sees as read-only.
  std::string make_dirs = "/bin/mkdir -p", writable;
  for (const auto& p : service.writable_paths) {
    // Each path is escaped once per directive, as their rules differ: /srv/$a is written
    // "/srv/$$a" for mkdir and "/srv/$a" for ReadWritePaths=, and both name the same folder.
    auto word = exec_start_word(p.string());
    auto path = path_word(p.string());
    if (!word || !path) return fail("a writable path holds a control character");
    make_dirs += " " + *word;
    writable += " " + *path;
  }
  // The sandbox keeps only what the service uses: eBPF traffic counting
  // (BPF, PERFMON, NET_ADMIN), the owners of sockets in other accounts'
  // processes (SYS_PTRACE), and the data folder's group rights on files of
  // other accounts (CHOWN, FOWNER, FSETID, DAC_OVERRIDE). Programs it starts
  // for the installer and the desktop run through systemd-run, outside it.
  // Retention asks the kernel whether the clock is synchronized (adjtimex
  // with no modes): those calls are allowed, and CAP_SYS_TIME stays out of
  // the bounding set, so the kernel refuses any change to the clock.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Documentation=man:brolt-service(8)\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStartPre=+{}\n"
      "ExecStart={}\n"
      "User=root\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "RuntimeDirectory={}\n"
      "RuntimeDirectoryMode=0700\n"
      "StateDirectory={}\n"
      "StateDirectoryMode=0700\n"
      "UMask=0002\n"
      "CapabilityBoundingSet=CAP_BPF CAP_PERFMON CAP_NET_ADMIN CAP_SYS_PTRACE CAP_CHOWN CAP_FOWNER CAP_FSETID "
      "CAP_DAC_OVERRIDE\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths={}\n"
      "ProtectHome=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "PrivateMounts=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectHostname=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service bpf adjtimex clock_adjtime\n"
      "SystemCallErrorNumber=EPERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      service.display_name, make_dirs, *exec, kServiceFolderName, kServiceFolderName, writable.substr(1));
}

std::unique_ptr<ServiceManager> make_systemd_service_manager(ProcessRunner& runner, SystemdOptions options) {
  return std::make_unique<SystemdServiceManager>(runner, std::move(options));
}

std::unique_ptr<ServiceManager> make_service_manager(ProcessRunner& runner) {
  return make_systemd_service_manager(runner);
}

// Takes the properties in whatever order they come: "LoadState=loaded" and
// "ActiveState=activating" on two lines give Starting.
ServiceState service_state_from_systemctl_show(std::string_view out) {
  std::string_view load, active;
  for (std::string_view rest = out; !rest.empty();) {
    auto end = rest.find('\n');
    std::string_view line = trim_ascii(rest.substr(0, end));
    if (line.starts_with("LoadState=")) load = line.substr(10);
    if (line.starts_with("ActiveState=")) active = line.substr(12);
    // This must come before the next step: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end on a last line without a line break.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Tested before the active state, because systemd reports a unit it does not know as inactive,
  // which would otherwise read as Stopped.
  if (load.empty() || load == "not-found") return ServiceState::NotFound;
  if (active == "active") return ServiceState::Running;
  if (active == "activating" || active == "reloading") return ServiceState::Starting;
  if (active == "inactive" || active == "failed") return ServiceState::Stopped;
  // Reached, for example, by "deactivating", or when a loaded unit came without an ActiveState
  // line.
  return ServiceState::Other;
}

}  // namespace brolt
