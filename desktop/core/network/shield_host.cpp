/*
 * Carries out the add-on's start, stop and show-folder requests on two systems behind one
 * interface. The Windows form turns them into commands for PowerShell, taskkill and explorer,
 * while the Linux form spawns programs and searches the process folder itself. Both receive their
 * means of running things from outside, so they can be driven without touching the real system.
 * Results are dropped throughout, and a caller has to read the add-on's status to learn what
 * happened.
 */
#include "desktop/core/network/shield_host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/detached_spawn.h"
#include "platform/folder_dialogs.h"
#include "platform/windows_command_line.h"

namespace brolt {
namespace {

class WindowsShieldHost final : public ShieldHost {
 public:
  // The runner is kept by reference and must outlive the host; the spawner is owned.
  WindowsShieldHost(ProcessRunner& runner, ProgramSpawner spawn) : runner_(runner), spawn_(std::move(spawn)) {}

  void start(const fs::path& program, const std::vector<std::string>& args, bool elevated) override {
    // Waits for PowerShell, which returns once the program has started.
    (void)run("powershell", {"-NoProfile", "-NonInteractive", "-EncodedCommand",
                             powershell_encoded(shield_start_script(program, args, elevated))});
  }

  void end(const std::vector<fs::path>& programs) override {
    std::vector<std::string> names;
    for (const auto& p : programs) {
      // A Windows path: the image name follows the last separator of either kind.
      std::string path = p.string();
      // Searched by hand because std::filesystem does not treat a backslash as a separator on
      // POSIX. "C:\a\b.exe" gives "b.exe", and a path with no separator is used whole.
      size_t sep = path.find_last_of("\\/");
      std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
      // Two programs in different folders may share a file name; one taskkill by name already
      // covers both.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const auto& name : names) (void)run("taskkill", {"/F", "/IM", name});
  }

  // Uses the spawner, not run(), so the call does not wait for explorer to close.
  void show_folder(const fs::path& folder) override { (void)spawn_("explorer", {folder.string()}); }

 private:
  Result<ProcessOutput> run(std::string program, std::vector<std::string> args) {
    return runner_.run(ProcessRequest{std::move(program), std::move(args), std::nullopt, {}, {}});
  }

  ProcessRunner& runner_;
  ProgramSpawner spawn_;
};

// The first two numbers of the "Uid:" line of /proc/<pid>/status: real and effective.
std::optional<std::pair<uid_t, uid_t>> process_uids(const fs::path& status_file) {
  std::ifstream in(status_file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Uid:")) continue;
    // Skips the four characters of "Uid:"; the stream then skips the tabs, so "Uid: 1000 0 0 0"
    // gives real 1000 and effective 0. An unreadable file or a malformed line gives nullopt, and
    // end() passes that process over.
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return std::pair{static_cast<uid_t>(real), static_cast<uid_t>(effective)};
    return std::nullopt;
  }
  return std::nullopt;
}

class LinuxShieldHost final : public ShieldHost {
 public:
  explicit LinuxShieldHost(LinuxShieldHostParts parts) : parts_(std::move(parts)) {}

  void start(const fs::path& program, const std::vector<std::string>& args, bool elevated) override {
    // No prompt is needed when elevation was not asked for or this process already has it.
    // Otherwise pkexec runs with the program as its first argument and the program's own arguments
    // after it.
    if (!elevated || parts_.elevated) {
      (void)parts_.spawn(program.string(), args);
      return;
    }
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)parts_.spawn("pkexec", argv);
  }

  void end(const std::vector<fs::path>& programs) override {
    std::set<fs::path> wanted;
    for (const auto& p : programs) {
      std::error_code ec;
      // The kernel's exe link holds a resolved path, so a program named through a symlinked folder
      // matches only in its canonical form. The path as given is kept too, in case it cannot be
      // resolved.
      wanted.insert(fs::weakly_canonical(p, ec));
      wanted.insert(p);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parts_.proc_root, ec)) {
      std::string name = entry.path().filename().string();
      // Process folders are named by number; other entries are skipped. The cast to unsigned char
      // matters because isdigit is undefined for negative values.
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
        continue;
      auto uids = process_uids(entry.path() / "status");
      // Both ids must match, so a setuid program that the user started, with real 1000 and
      // effective 0, is left alone.
      if (!uids || uids->first != parts_.uid || uids->second != parts_.uid) continue;
      std::error_code link_ec;
      std::string exe = fs::read_symlink(entry.path() / "exe", link_ec).string();
      // The link cannot be read if the process has ended meanwhile or access is denied; such
      // entries are skipped.
      if (link_ec) continue;
      // A program replaced while it runs still belongs to the add-on.
      constexpr std::string_view deleted = " (deleted)";
      if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
      if (!wanted.contains(fs::path(exe))) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      // A process id of 0 would make kill signal the caller's whole process group.
      if (pid > 0) parts_.kill(pid);
    }
  }

  void show_folder(const fs::path& folder) override { (void)file_revealer()->reveal(folder.string(), false); }

 private:
  LinuxShieldHostParts parts_;
};

}  // namespace

// The arguments are quoted twice, in this order: first joined under Windows rules so the program
// can split them again, then escaped as one PowerShell literal.
std::string shield_start_script(const fs::path& program, const std::vector<std::string>& args, bool elevated) {
  std::string script = "Start-Process -FilePath '" + powershell_quote(program.string()) + "' -ArgumentList '" +
                       powershell_quote(windows_command_line(args)) + "'";
  if (elevated) script += " -Verb RunAs";
  return script + " -WindowStyle Hidden";
}

std::unique_ptr<ShieldHost> make_windows_shield_host(ProcessRunner& runner, ProgramSpawner spawn) {
  return std::make_unique<WindowsShieldHost>(runner, std::move(spawn));
}

std::unique_ptr<ShieldHost> make_linux_shield_host(LinuxShieldHostParts parts) {
  return std::make_unique<LinuxShieldHost>(std::move(parts));
}

ShieldHost& system_shield_host() {
  // Built on the first call and shared from then on, so the user id and the root check are those
  // of that moment.
  static auto host = make_linux_shield_host(
      {spawn_detached, "/proc", [](pid_t pid) { ::kill(pid, SIGKILL); }, ::getuid(), ::geteuid() == 0});
  return *host;
}

}  // namespace brolt
