// The Windows form of the logon task: schtasks.exe command lines.
#include "platform/logon_task.h"
#include "common/text.h"
#include "platform/windows_command_line.h"

namespace brolt {
namespace {

Result<ProcessOutput> run(ProcessRunner& runner, std::string program, std::vector<std::string> args) {
  return runner.run(ProcessRequest{std::move(program), std::move(args), std::nullopt, {}, {}});
}

// The plain and the elevated tries share the same argument builders, so both ask schtasks.exe for
// exactly the same change. The runner is borrowed and must outlive this object.
class SchtasksLogonTasks final : public LogonTasks {
 public:
  explicit SchtasksLogonTasks(ProcessRunner& runner) : runner_(runner) {}

  Status create(const LogonTask& task) override {
    return exit_zero(run(runner_, "schtasks.exe", schtasks_create_args(task)));
  }
  void create_elevated(const LogonTask& task) override { elevated(schtasks_create_args(task)); }
  Status remove(std::string_view name) override { return exit_zero(run(runner_, "schtasks.exe", delete_args(name))); }
  void remove_elevated(std::string_view name) override { elevated(delete_args(name)); }
  bool exists(std::string_view name) override {
    auto out = run(runner_, "schtasks.exe", {"/query", "/tn", std::string(name)});
    // A task that is not there and a query that could not be run both give false.
    return out && out->exit_code == 0;
  }

 private:
  static std::vector<std::string> delete_args(std::string_view name) {
    // /f skips the confirmation question, which nobody could answer in an unattended run.
    return {"/delete", "/tn", std::string(name), "/f"};
  }

  static Status exit_zero(const Result<ProcessOutput>& out) {
    if (!out) return fail(out.error());
    if (out->exit_code != 0) return fail(utf8_lossy(out->err));
    return {};
  }

  // Outcome unseen: the caller asks exists() afterwards.
  void elevated(const std::vector<std::string>& args) {
    (void)run(runner_, "powershell",
              {"-NoProfile", "-NonInteractive", "-EncodedCommand", powershell_encoded(schtasks_elevated_script(args))});
  }

  ProcessRunner& runner_;
};

}  // namespace

// /tr takes the whole command as one value, so program and arguments are quoted and joined here
// into a single string, which is then itself one element of the list. /f replaces a task of the
// same name without asking.
std::vector<std::string> schtasks_create_args(const LogonTask& task) {
  std::string action = windows_quote_arg(task.program.string(), true);
  for (const auto& a : task.args) action += " " + windows_quote_arg(a);
  return {"/create", "/tn", task.name, "/tr", action, "/sc", "onlogon", "/rl", task.highest ? "highest" : "limited",
          "/f"};
}

// The arguments pass through nested layers: a Windows command line, then the single-quoted
// PowerShell string whose outer quotes are written here, and at last the encoding that elevated()
// adds. RunAs is what brings up the consent prompt.
std::string schtasks_elevated_script(const std::vector<std::string>& args) {
  // One argument-list string in Windows quoting: Start-Process joins an array
  // with bare spaces, which would split an argument that holds one.
  return "Start-Process schtasks.exe -ArgumentList '" + powershell_quote(windows_command_line(args)) +
         "' -Verb RunAs -WindowStyle Hidden";
}

std::unique_ptr<LogonTasks> make_schtasks_logon_tasks(ProcessRunner& runner) {
  return std::make_unique<SchtasksLogonTasks>(runner);
}

}  // namespace brolt
