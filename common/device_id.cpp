#include "common/device_id.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "common/file_lock.h"
#include "common/files.h"
#include "common/program_log.h"
#include "common/safe_folder.h"
#include "common/text.h"
#include "common/uuid.h"

namespace brolt {
namespace {

constexpr std::chrono::seconds kDeviceIdLockWait{2};

// What is at the path: the file's trimmed text, empty when it is missing,
// not UTF-8 or blank (then replaced), or why a file that is there cannot be
// read (then kept: it may hold the identifier). A link is not followed: the
// folder is writable by other users.
struct Existing {
  std::string id;
  std::optional<std::string> unreadable;
};

Existing read_existing(const fs::path& path) {
  auto text = read_shared_file(path, kSmallFileMaxBytes, std::nullopt, OtherNames::ReadShared);
  if (!text) return {{}, text.error().missing() ? std::nullopt : std::optional{text.error().message}};
  if (!valid_utf8(*text)) return {};
  return {std::string(trim_ascii(*text)), std::nullopt};
}

// While the file cannot be read, this program tags its reports with an
// identifier of its own, told once.
std::string stand_in_id(const std::string& why) {
  static std::mutex mu;
  static std::string id;
  const std::scoped_lock lock(mu);
  if (id.empty()) {
    id = new_device_id();
    program_log(
        fmt::format("[Device ID] {}; it is kept as it is, and this program uses an identifier of its own "
                    "until it can be read.",
                    why));
  }
  return id;
}

}  // namespace

std::string new_device_id() { return "brolt_anon_" + new_uuid_v4_hex(); }

std::string read_device_id(const fs::path& path) {
  const Existing first = read_existing(path);
  if (!first.id.empty()) return first.id;
  if (first.unreadable) return stand_in_id(*first.unreadable);

  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto folder = open_safe_folder(dir, /*make_missing=*/true);

  // Creators lock the folder, look again, and only then write: the second of
  // two programs starting together finds the first one's identifier.
  // Any account can open the folder and hold this lock: wait only so long.
  int dfd = folder ? ::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dfd >= 0 && !flock_within(dfd, true, kDeviceIdLockWait))
    program_log(fmt::format("[Device ID] {} is locked by another program; creating device_id without waiting longer.",
                            dir.string()));
  Existing got = read_existing(path);
  std::string id = got.id;
  if (got.unreadable) {
    id = stand_in_id(*got.unreadable);
  } else if (id.empty()) {
    id = new_device_id();
    struct stat st {};
    const bool present = lstat_shared(path, st) == 0;
    // A missing file is created exclusively; only a blank one is replaced.
    if (present ? !write_file_atomic(path, id, 0644) : !write_file_new(path, id, 0644))
      if (Existing theirs = read_existing(path); !theirs.id.empty()) id = theirs.id;
  }
  if (dfd >= 0) ::close(dfd);  // releases the lock
  return id;
}

std::string read_device_id() { return read_device_id(device_id_path()); }

}  // namespace brolt
