/*
 * Carries a staged installer from the updates folder into a detached systemd unit, and on a later
 * pass cleans up and starts the desktop program again. File names hold the state between the two
 * steps: pending_update.exe calls for the first, installing_update.exe for the second, and a step
 * whose file is absent returns at once. Failures inside come back as a Status, which the steps
 * turn into service log lines.
 */
#include "service/update_installer.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"
#include "common/minisign.h"
#include "common/release_settings.h"
#include "common/service_log.h"
#include "common/text.h"

namespace brolt {
namespace {

// ENOENT, for example, reads "No such file or directory (os error 2)" on Linux.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Every stat failure counts as absent, not just a missing file, so a step then does nothing until
// its next call.
bool present(const fs::path& p) {
  struct stat st {};
  return lstat_shared(p, st) == 0;
}

// An installer larger than this is refused rather than read into memory.
constexpr std::size_t kInstallerMaxBytes = 512u * 1024 * 1024;

Result<std::string> read_regular(const fs::path& p, std::size_t max_bytes = kInstallerMaxBytes) {
  auto data = read_shared_file(p, max_bytes);
  if (!data) return fail(data.error().message);
  return std::move(*data);
}

// The folder the installer runs from: ours alone, whatever was there before.
Status private_folder(const fs::path& dir) {
  std::error_code ec;
  // An error here is not examined, because mkdir below fails in turn and reports the cause.
  fs::create_directories(dir.parent_path(), ec);
  // EEXIST passes since the folder may remain from an earlier update; the checks that follow
  // decide whether that entry is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st {};
  // lstat does not follow a symlink, so a link placed under this name fails the folder test
  // instead of leading elsewhere.
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("{} is not a folder of this account", dir.string()));
  // 077 selects the group and other bits: mode 0755 leaves 055 and is reset to 0700, while 0700
  // leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

Result<fs::path> write_private_copy(UpdateEnv& env, std::string_view bytes) {
  if (auto st = private_folder(env.staging); !st) return fail(st.error());
  fs::path copy = env.staging / fmt::format("installer-{}-{}", env.clock.unix_secs(), ::getpid());
  ::unlink(copy.c_str());
  // O_EXCL makes the open create a new file or fail, which is why a leftover of the same name is
  // unlinked first. The execute bit in 0700 is needed when the copy itself is the program to run.
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(os_error(errno));
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // Saved before close and unlink, as either may overwrite errno and hide the real cause.
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(copy.c_str());
    return fail(os_error(saved));
  }
  return copy;
}

void remove_quietly(const fs::path& p) { (void)unlink_shared(p); }

}  // namespace

fs::path pending_update_path(const UpdateEnv& env) { return env.updates / "pending_update.exe"; }
fs::path pending_signature_path(const UpdateEnv& env) { return env.updates / "pending_update.exe.sig"; }
fs::path installing_update_path(const UpdateEnv& env) { return env.updates / "installing_update.exe"; }

Status stage_and_run_installer(UpdateEnv& env, const fs::path& pending) {
  const fs::path installing = installing_update_path(env);
  // Clears what an earlier attempt left under this name before the new installer moves in.
  remove_quietly(installing);
  if (int err = rename_shared(pending, installing); err != 0)
    return fail(fmt::format("Failed to move pending_update.exe to staging: {}", os_error(err)));

  auto bytes = read_regular(installing);
  auto signature = read_regular(pending_signature_path(env), kSmallFileMaxBytes);
  // The signature is removed once read, whatever came of it, so it cannot be paired with a later
  // installer; each update has to bring its own.
  remove_quietly(pending_signature_path(env));
  if (!bytes) {
    remove_quietly(installing);
    return fail(fmt::format("Failed to read installing_update.exe: {}", bytes.error()));
  }
  if (!signature) {
    remove_quietly(installing);
    return fail(fmt::format("Update signature missing: {}", signature.error()));
  }

  // The updates folder is writable by every user: check and run a copy that
  // only this account can change, so nothing can be swapped in between.
  auto copy = write_private_copy(env, *bytes);
  if (!copy) {
    remove_quietly(installing);
    return fail(fmt::format("Failed to copy the installer to {}: {}", env.staging.string(), copy.error()));
  }
  // Reads the copy back from disk, so the signature is checked against the file that will run and
  // not against the buffer it was written from.
  auto copied = read_regular(*copy);
  Status verified = copied ? minisign_verify(env.release_public_key, *copied, *signature) : fail(copied.error());
  if (!verified) {
    remove_quietly(*copy);
    remove_quietly(installing);
    return fail(fmt::format("Update signature check failed: {}", verified.error()));
  }
  if (env.after_verify) env.after_verify(*copy);

  // The time in the unit name tells one run's unit from another's. With --no-block systemd-run
  // returns without waiting for the unit to start, so success below means the start was accepted,
  // not that the installation finished.
  std::vector<std::string> args{fmt::format("--unit=brolt-installer-{}", env.clock.unix_secs()), "--collect",
                                "--no-block", "--quiet"};
  if (env.form == InstallerForm::WindowsSetup) {
    args.insert(args.end(), {copy->string(), "/S"});
  } else {
    args.insert(args.end(), {"/usr/bin/dpkg", "--install", copy->string()});
  }
  ProcessRequest run{"systemd-run", std::move(args), std::nullopt, std::chrono::seconds(60), {}};
  auto out = env.runner.run(run);
  if (!out) return fail(fmt::format("Failed to spawn detached installer: {}", out.error()));
  if (out->exit_code != 0) {
    // The command's own error text is preferred, without its trailing line breaks; the exit status
    // stands in when it printed nothing.
    std::string err = utf8_lossy(out->err);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return fail(fmt::format("Failed to spawn detached installer: {}",
                            err.empty() ? fmt::format("systemd-run exited with status {}", out->exit_code) : err));
  }
  return {};
}

Status launch_in_user_session(UpdateEnv& env, const fs::path& program) {
  auto session = env.sessions.active_session();
  if (!session) return fail(session.error());
  if (session->uid == 0)
    return fail(fmt::format("WTSQueryUserToken failed for session {}: the session belongs to root", session->id));
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  int rc = ::getpwuid_r(session->uid, &pw, buf, sizeof buf, &found);
  // getpwuid_r can return 0 and still find no entry, so both results are tested. The name in pw
  // points into buf, which must therefore live until the request is built.
  if (rc != 0 || !found)
    return fail(fmt::format("WTSQueryUserToken failed for session {}: no user with id {}", session->id, session->uid));

  // The user's own manager carries the graphical environment of the session.
  ProcessRequest run{
      "systemd-run",
      {"--user", fmt::format("--machine={}@.host", pw.pw_name), "--collect", "--no-block", "--quiet", program.string()},
      std::nullopt,
      std::chrono::seconds(60),
      {}};
  auto out = env.runner.run(run);
  if (!out) return fail(fmt::format("CreateProcessAsUserW failed: {}", out.error()));
  if (out->exit_code != 0) {
    std::string err = utf8_lossy(out->err);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return fail(fmt::format("CreateProcessAsUserW failed: {}",
                            err.empty() ? fmt::format("systemd-run exited with status {}", out->exit_code) : err));
  }
  return {};
}

// Staging moves the file away first. If that move fails, the file stays and the next call tries
// again; after the move, a failure is logged and not retried from here.
void pending_update_step(UpdateEnv& env) {
  const fs::path pending = pending_update_path(env);
  if (!present(pending)) return;
  append_service_log("[AUTO-UPDATER] Found pending_update.exe in ProgramData. Spawning detached elevated installer...");
  if (auto st = stage_and_run_installer(env, pending); st)
    append_service_log("[AUTO-UPDATER] Detached installer spawned. Waiting for installer upgrade hook.");
  else
    append_service_log(fmt::format("[AUTO-UPDATER] Failed to spawn installer: {}", st.error()));
}

// Removing installing_update.exe is what keeps this step from repeating. The relaunch goes ahead
// even when the removal fails.
void post_install_step(UpdateEnv& env) {
  const fs::path installing = installing_update_path(env);
  if (!present(installing)) return;
  if (int err = unlink_shared(installing); err == 0)
    append_service_log("[AUTO-UPDATER] Post-install cleanup: removed installing_update.exe.");
  else
    append_service_log(
        fmt::format("[AUTO-UPDATER] Post-install cleanup: could not remove installing_update.exe: {}", os_error(err)));
  // The copies the installers ran from are no longer needed.
  std::error_code ec;
  struct stat st {};
  // Files are deleted only if the folder is a real directory owned by this account, and only those
  // with the name prefix write_private_copy uses.
  if (::lstat(env.staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
    for (const auto& e : fs::directory_iterator(env.staging, ec))
      if (e.path().filename().string().starts_with("installer-")) fs::remove(e.path(), ec);

  append_service_log("[AUTO-UPDATER] Relaunching desktop.exe into active interactive user session...");
  if (auto r = launch_in_user_session(env, env.desktop_program); r)
    append_service_log("[AUTO-UPDATER] desktop.exe launched successfully in user session.");
  else
    append_service_log(fmt::format("[AUTO-UPDATER] User session relaunch status: {}", r.error()));
}

void run_pending_update_step() {
  // Looks for the file before the session access and the release key are set up, so an idle call
  // stays cheap.
  if (!present(updates_dir() / "pending_update.exe")) return;
  auto sessions = make_user_sessions();
  UpdateEnv env{system_process_runner(), *sessions, real_clock(), release_public_key()};
  pending_update_step(env);
}

void run_post_install_step() {
  if (!present(updates_dir() / "installing_update.exe")) return;
  // Must outlive env, which holds only a reference to the sessions object.
  auto sessions = make_user_sessions();
  UpdateEnv env{system_process_runner(), *sessions, real_clock(), release_public_key()};
  post_install_step(env);
}

}  // namespace brolt
