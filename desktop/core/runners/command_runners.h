// Running the system's tools from the desktop: hidden child processes whose
// output is read as lossy UTF-8, and the elevated runners that ask the user
// for consent only when a plain run fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process_runner.h"
#include "platform/windows_command_line.h"

namespace brolt {

// A hidden child with stdin closed and both outputs captured; no time-out.
Result<ProcessOutput> run_hidden(ProcessRunner& runner, std::string program, std::vector<std::string> args);

// The text the outer PowerShell runs to start the elevated one. The command
// travels encoded, so no quote in it can end the argument list, and the
// elevated process's exit code becomes the outer one's.
// `options` are the elevated PowerShell's own switches before the command.
std::string elevated_powershell_wrapper(std::string_view command,
                                        std::string_view options = "-NoProfile -NonInteractive");

// Windows: `powershell -NoProfile -NonInteractive -Command <command>`; when
// that does not exit 0, the same command through the consent prompt.
// Errors: "Failed to request UAC elevation: …" and
// "Operation failed or was cancelled by user: …".
Status run_elevated_powershell(ProcessRunner& runner, std::string_view command);

// Linux: `argv` run plainly; when that does not exit 0, through pkexec (the
// polkit consent prompt), as an argument list. A dismissed or refused prompt
// (126, 127) and any other failure give the same two errors as above.
// `already_elevated` (root): the plain run is the only one, since a prompt
// cannot add rights, and its own failure is answered: "Failed to run
// <program>: …" or "Elevated command failed (exit code N): <its error>".
Status run_elevated(ProcessRunner& runner, const std::vector<std::string>& argv, bool already_elevated);

// A runner that runs each request plainly and, when that does not exit 0,
// again through pkexec with the same argument list (run_elevated's rule);
// when `already_elevated`, plainly only.
class ConsentingRunner final : public ProcessRunner {
 public:
  ConsentingRunner(ProcessRunner& inner, bool already_elevated) : inner_(inner), elevated_(already_elevated) {}
  Result<ProcessOutput> run(const ProcessRequest& request) override;

 private:
  ProcessRunner& inner_;
  bool elevated_;
};

}  // namespace brolt
