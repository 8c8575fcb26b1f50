// A program started for the current user each time that user logs on: a
// scheduled task on Windows (`schtasks`), a systemd user unit on Linux.
//
// Registration comes in two tries, because on Windows a task that runs with
// the highest rights can only be made by an administrator: the plain try, and
// the same through the consent prompt, whose outcome cannot be seen. The
// caller then asks exists() for what happened.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"

namespace brolt {

struct LogonTask {
  std::string name;               // letters, digits, '-', '_' and '.'
  fs::path program;               // absolute
  std::vector<std::string> args;  // each reaches the program as one argument
  bool highest = false;           // with the user's highest rights (Windows)
};

class LogonTasks {
 public:
  virtual ~LogonTasks() = default;
  // Registers `task`, replacing one of the same name.
  virtual Status create(const LogonTask& task) = 0;
  virtual void create_elevated(const LogonTask& task) = 0;
  // Removes the task; an error when it could not be removed (or, on Windows,
  // did not exist).
  virtual Status remove(std::string_view name) = 0;
  virtual void remove_elevated(std::string_view name) = 0;
  // False also when the system cannot be asked.
  virtual bool exists(std::string_view name) = 0;
};

// Windows: `schtasks.exe` run hidden through `runner`, the consent tries as
// PowerShell `Start-Process -Verb RunAs` with an encoded script.
std::unique_ptr<LogonTasks> make_schtasks_logon_tasks(ProcessRunner& runner);

// The arguments of `schtasks.exe /create` for `task` (its action is one
// Windows command line), and the script that runs schtasks.exe with `args`
// through the consent prompt.
std::vector<std::string> schtasks_create_args(const LogonTask& task);
std::string schtasks_elevated_script(const std::vector<std::string>& args);

// Linux: `<config_home>/systemd/user/<name>.service`, wanted by the user
// manager's default.target, enabled and removed with `systemctl --user`.
// A user unit runs with the user's own rights, so `highest` is not granted
// and there is nothing to elevate: the consent tries leave things as they are.
std::unique_ptr<LogonTasks> make_systemd_user_logon_tasks(ProcessRunner& runner, fs::path config_home);

// The unit text for `task`.
std::string systemd_user_unit(const LogonTask& task);
// One ExecStart word: quoted, with systemd's C escapes, '%' and '$' doubled.
std::string systemd_exec_arg(std::string_view arg);

// The current user's: systemd user units under $XDG_CONFIG_HOME.
LogonTasks& system_logon_tasks();

}  // namespace brolt
