/*
 * Starts system tools as hidden child processes and, where administrator rights may be needed,
 * tries a plain run before one that shows a consent prompt. Exit code 0 is the sole sign of
 * success, so a child that could not start and one that failed both lead on to the prompt, unless
 * the caller says it is already elevated. A command can therefore run twice and must tolerate
 * being repeated after a partial first run.
 */
#include "desktop/core/runners/command_runners.h"

#include <fmt/format.h>

#include "common/text.h"

namespace brolt {
namespace {

std::string declined(const ProcessOutput& out) {
  std::string err = utf8_lossy(out.err);
  // A child that fails silently still gives a reason, such as "exit code 1".
  if (err.empty()) err = fmt::format("exit code {}", out.exit_code);
  return "Operation failed or was cancelled by user: " + err;
}

}  // namespace

Result<ProcessOutput> run_hidden(ProcessRunner& runner, std::string program, std::vector<std::string> args) {
  return runner.run(
      ProcessRequest{std::move(program), std::move(args), std::nullopt, std::chrono::milliseconds(0), {}});
}

// The argument list sits inside single quotes and `options` is pasted in unchanged, so it must
// contain no single quote.
std::string elevated_powershell_wrapper(std::string_view command, std::string_view options) {
  return "$p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList '" +
         std::string(options) + " -EncodedCommand " + powershell_encoded(command) + "'; exit $p.ExitCode";
}

Status run_elevated_powershell(ProcessRunner& runner, std::string_view command) {
  auto plain = run_hidden(runner, "powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(command)});
  if (plain && plain->exit_code == 0) return {};
  auto elevated = run_hidden(runner, "powershell",
                             {"-NoProfile", "-NonInteractive", "-Command", elevated_powershell_wrapper(command)});
  if (!elevated) return fail("Failed to request UAC elevation: " + elevated.error());
  if (elevated->exit_code != 0) return fail(declined(*elevated));
  return {};
}

Status run_elevated(ProcessRunner& runner, const std::vector<std::string>& argv, bool already_elevated) {
  if (argv.empty()) return fail("Failed to request UAC elevation: nothing to run");
  auto plain = run_hidden(runner, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (plain && plain->exit_code == 0) return {};
  if (already_elevated) {
    if (!plain) return fail("Failed to run " + argv[0] + ": " + plain.error());
    return fail(fmt::format("Elevated command failed (exit code {}): {}", plain->exit_code,
                            trim_white_space(utf8_lossy(plain->err))));
  }
  auto elevated = run_hidden(runner, "pkexec", argv);
  if (!elevated) return fail("Failed to request UAC elevation: " + elevated.error());
  if (elevated->exit_code != 0) return fail(declined(*elevated));
  return {};
}

Result<ProcessOutput> ConsentingRunner::run(const ProcessRequest& request) {
  auto plain = inner_.run(request);
  if (elevated_ || (plain && plain->exit_code == 0)) return plain;
  // The copy keeps the request's other fields for the second run. Only the command shifts: program
  // `ip` with argument `link` becomes `pkexec ip link`.
  ProcessRequest elevated = request;
  elevated.program = "pkexec";
  elevated.args.insert(elevated.args.begin(), request.program);
  return inner_.run(elevated);
}

}  // namespace brolt
