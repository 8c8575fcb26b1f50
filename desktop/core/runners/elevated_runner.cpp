/*
 * Runs a batch of changes either as an encoded PowerShell script or through a helper executable,
 * started directly or behind a consent prompt. Both runners prompt only when elevation is asked
 * for and the process lacks it, then turn the exit code into output text or an error, keeping a
 * declined prompt apart from a failed batch. Each call starts the batch at most once, with no
 * plain attempt before the prompt.
 */
#include "desktop/core/runners/elevated_runner.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/settings_table.h"
#include "common/text.h"
#include "desktop/core/runners/command_runners.h"

namespace brolt {
namespace {

// Must equal the number in the wrapper's catch block, which is how a refused start is recognised.
// An elevated script must not use it as its own exit code.
constexpr int kDeclinedExit = 1223;

std::string trimmed(const std::string& bytes) { return trim_white_space(utf8_lossy(bytes)); }

}  // namespace

bool is_process_elevated() { return ::geteuid() == 0; }

std::string encoded_elevation_wrapper(std::string_view encoded) {
  // `-ErrorAction Stop` makes a Start-Process error terminating, which is what sends it to the
  // catch block.
  return "try { $p = Start-Process powershell -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ArgumentList "
         "'-NoProfile','-NonInteractive','-EncodedCommand','" +
         std::string(encoded) + "' -ErrorAction Stop; exit $p.ExitCode } catch { exit 1223 }";
}

Result<std::string> run_encoded_powershell(ProcessRunner& runner, std::string_view script, bool elevate,
                                           bool already_elevated) {
  const std::string encoded = powershell_encoded(script);
  if (elevate && !already_elevated) {
    auto out = run_hidden(runner, "powershell",
                          {"-NoProfile", "-NonInteractive", "-Command", encoded_elevation_wrapper(encoded)});
    if (!out) return fail("Failed to request UAC elevation: " + out.error());
    // The elevated process's output does not come back through Start-Process, so a fixed word
    // stands for success.
    if (out->exit_code == 0) return std::string("Success");
    if (out->exit_code == kDeclinedExit) return fail(kConsentDeclined);
    return fail(fmt::format("Elevated command failed (exit code {}): {}", out->exit_code, trimmed(out->err)));
  }
  auto out = run_hidden(runner, "powershell", {"-NoProfile", "-NonInteractive", "-EncodedCommand", encoded});
  if (!out) return fail("Failed to run PowerShell: " + out.error());
  if (out->exit_code != 0) return fail("PowerShell command failed: " + trimmed(out->err));
  return trimmed(out->out);
}

fs::path default_helper_path() {
  if (auto v = setting_value(Setting::NetopsHelper)) return *v;
  std::error_code ec;
  // The link names the running executable, so the lookup does not depend on the working directory.
  // If it cannot be read, the install folder is used.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "brolt-netops-helper";
    if (fs::exists(beside, ec)) return beside;
  }
  return install_dir() / "brolt-netops-helper";
}

namespace {

// The first words of every error of a run with and without the prompt.
std::string run_failure(bool prompted, const std::string& why) {
  return (prompted ? "Failed to request UAC elevation: " : "Failed to run PowerShell: ") + why;
}

Status helper_installed(const HelperLaunch& launch, bool prompted) {
  std::error_code ec;
  // The error_code overload answers false instead of throwing, so a path that cannot be examined
  // is reported as not installed.
  if (fs::is_regular_file(launch.helper, ec)) return {};
  return fail(run_failure(prompted, launch.helper.string() + " is not installed"));
}

}  // namespace

Status network_helper_ready(const HelperLaunch& launch, bool elevate, bool already_elevated) {
  const bool prompted = elevate && !already_elevated;
  if (auto st = helper_installed(launch, prompted); !st) return st;
  if (prompted && !find_program(launch.elevate_program))
    return fail(run_failure(true, launch.elevate_program + " is not installed"));
  return {};
}

Result<std::string> run_network_helper(ProcessRunner& runner, const HelperLaunch& launch,
                                       const std::vector<std::string>& args, bool elevate, bool already_elevated) {
  const bool prompted = elevate && !already_elevated;
  // Checked here even if network_helper_ready passed earlier, since the file can disappear between
  // the two calls.
  if (auto st = helper_installed(launch, prompted); !st) return fail(st.error());
  if (prompted) {
    std::vector<std::string> argv{launch.helper.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = run_hidden(runner, launch.elevate_program, argv);
    if (!out) return fail(run_failure(true, out.error()));
    if (out->exit_code == 0) return trimmed(out->out);
    // These codes are read as a dismissed or refused prompt, so the helper must not use them for
    // its own failures.
    if (out->exit_code == 126 || out->exit_code == 127) return fail(kConsentDeclined);
    return fail(fmt::format("Elevated command failed (exit code {}): {}", out->exit_code, trimmed(out->err)));
  }
  auto out = run_hidden(runner, launch.helper.string(), args);
  if (!out) return fail(run_failure(false, out.error()));
  if (out->exit_code != 0) return fail("PowerShell command failed: " + trimmed(out->err));
  return trimmed(out->out);
}

}  // namespace brolt
