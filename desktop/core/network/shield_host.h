// What the shield add-on's control needs of the system: starting the add-on's
// program, ending its processes and showing its folder. The Windows form
// builds the exact command lines (PowerShell Start-Process, taskkill,
// explorer); the Linux form spawns the program (through pkexec when it is to
// be elevated) and ends the current user's add-on processes found in /proc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"

namespace brolt {

// Starts a program that outlives the caller, never waited for.
using ProgramSpawner = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

class ShieldHost {
 public:
  virtual ~ShieldHost() = default;
  // Starts `program` with `args` (each one argument), through the consent
  // prompt when `elevated`. Failures are silent: the status read after shows them.
  virtual void start(const fs::path& program, const std::vector<std::string>& args, bool elevated) = 0;
  // Ends the processes that run one of `programs` (on Windows: every process
  // with one of their file names).
  virtual void end(const std::vector<fs::path>& programs) = 0;
  // Shows `folder` in the file manager without waiting.
  virtual void show_folder(const fs::path& folder) = 0;
};

// Windows: a hidden `powershell -EncodedCommand` running shield_start_script(),
// `taskkill /F /IM <name>` per file name, `explorer <folder>`.
std::unique_ptr<ShieldHost> make_windows_shield_host(ProcessRunner& runner, ProgramSpawner spawn);

// Start-Process on `program` with one argument-list string in Windows
// quoting, hidden, with the RunAs verb when `elevated`; both as literals
// PowerShell does not interpret.
std::string shield_start_script(const fs::path& program, const std::vector<std::string>& args, bool elevated);

// Linux: `spawn` runs the program (or pkexec with it, unless `elevated`:
// root needs no prompt); `end` sends `kill` to every process under
// `proc_root` whose real and effective user are `uid` and whose executable is
// one of the programs; the folder goes to the file revealer.
struct LinuxShieldHostParts {
  ProgramSpawner spawn;
  fs::path proc_root = "/proc";
  std::function<void(pid_t)> kill;
  uid_t uid;
  bool elevated = false;
};
std::unique_ptr<ShieldHost> make_linux_shield_host(LinuxShieldHostParts parts);

// The desktop's: spawn_detached, /proc, SIGKILL, the current user.
ShieldHost& system_shield_host();

}  // namespace brolt
