// Installing an update the desktop staged: the installer moves from
// pending_update.exe to installing_update.exe, its bytes are copied into a
// root-only folder, that copy is checked against the staged signature with
// the release key and run in its own transient unit (so stopping the service
// does not stop the installer). At the next loop start the desktop program is
// started again in the console user's session.
#pragma once

#include <functional>

#include "common/clock.h"
#include "common/paths.h"
#include "common/result.h"
#include "platform/process_runner.h"
#include "platform/user_session.h"

namespace brolt {

// What a verified update is: the Windows setup program, run silently, or the
// Debian package this build ships as, installed with dpkg.
enum class InstallerForm { WindowsSetup, DebianPackage };

struct UpdateEnv {
  ProcessRunner& runner;
  UserSessions& sessions;
  Clock& clock;
  std::string release_public_key;
  fs::path updates = updates_dir();
  fs::path staging = installer_staging_dir();
  fs::path desktop_program = install_dir() / "desktop";
  InstallerForm form = InstallerForm::DebianPackage;
  std::function<void(const fs::path& verified_copy)> after_verify;  // test seam
};

fs::path pending_update_path(const UpdateEnv& env);     // updates/pending_update.exe
fs::path pending_signature_path(const UpdateEnv& env);  // updates/pending_update.exe.sig
fs::path installing_update_path(const UpdateEnv& env);  // updates/installing_update.exe

Status stage_and_run_installer(UpdateEnv& env, const fs::path& pending);

// Starts `program` without arguments as the console session's user (never
// root), in that user's own service manager.
Status launch_in_user_session(UpdateEnv& env, const fs::path& program);

// The loop's two steps.
void pending_update_step(UpdateEnv& env);
void post_install_step(UpdateEnv& env);

// The steps as the service runs them: the system's runner, logind, the
// configured release key. The pending step costs one stat while idle.
void run_pending_update_step();
void run_post_install_step();

}  // namespace brolt
