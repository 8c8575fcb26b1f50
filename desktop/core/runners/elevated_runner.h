// Running a batch of system changes with administrator rights, one consent
// prompt for the whole batch. On Windows that is one PowerShell script passed
// encoded; on Linux the privileged helper started through pkexec with the
// batch's typed operations as its arguments. Both answer the same texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"

namespace brolt {

inline constexpr const char* kConsentDeclined = "Administrator approval was declined, so no changes were made.";

// Whether this process already runs with administrator rights (root).
bool is_process_elevated();

// The non-elevated script that starts the elevated PowerShell, waits for it
// and exits with its code (1223 when it could not be started).
std::string encoded_elevation_wrapper(std::string_view encoded_script);

// Windows: elevated ("Success") when asked and not already elevated, else
// directly (the trimmed output). Errors: "Failed to request UAC elevation: …",
// the declined text, "Elevated command failed (exit code N): …",
// "Failed to run PowerShell: …", "PowerShell command failed: …".
Result<std::string> run_encoded_powershell(ProcessRunner& runner, std::string_view script, bool elevate,
                                           bool already_elevated);

// Where the helper and the consent prompt come from.
struct HelperLaunch {
  fs::path helper;                         // absolute path of brolt-netops-helper
  std::string elevate_program = "pkexec";  // 126 or 127: the prompt was dismissed or refused
};

// $BROLT_NETOPS_HELPER, else beside the running program, else in the install
// folder.
fs::path default_helper_path();

// Linux: the helper with `args`, elevated through the prompt when asked and
// not already root; the same error texts as run_encoded_powershell. Success
// answers the helper's trimmed output on both paths (its per-op report,
// which the prompt passes through).
Result<std::string> run_network_helper(ProcessRunner& runner, const HelperLaunch& launch,
                                       const std::vector<std::string>& args, bool elevate, bool already_elevated);

// Whether run_network_helper could start the helper now, asked before
// anything else is done: the helper must be installed and, when a prompt is
// needed, the prompt's program too. The errors begin as its own do.
Status network_helper_ready(const HelperLaunch& launch, bool elevate, bool already_elevated);

}  // namespace brolt
