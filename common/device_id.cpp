#include "common/device_id.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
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

// The file's trimmed text, or empty when it is missing, unreadable, not UTF-8
// or blank. A link is not followed: the folder is writable by other users.
std::string read_existing(const fs::path& path) {
  auto text = read_shared_file(path);
  if (!text || !valid_utf8(*text)) return {};
  return std::string(trim_ascii(*text));
}

}  // namespace

std::string new_device_id() { return "brolt_anon_" + new_uuid_v4_hex(); }

std::string read_device_id(const fs::path& path) {
  if (auto id = read_existing(path); !id.empty()) return id;

  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  auto folder = open_safe_folder(dir, /*make_missing=*/true);

  // Creators lock the folder, look again, and only then write: the second of
  // two programs starting together finds the first one's identifier.
  // Any account can open the folder and hold this lock: wait only so long.
  int dfd = folder ? ::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dfd >= 0 && !flock_within(dfd, true, kDeviceIdLockWait))
    program_log(fmt::format("[Device ID] {} is locked by another program; creating device_id without waiting longer.",
                            dir.string()));
  std::string id = read_existing(path);
  if (id.empty()) {
    id = new_device_id();
    struct stat st {};
    const bool present = lstat_shared(path, st) == 0;
    // A missing file is created exclusively; only a blank one is replaced.
    if (present ? !write_file_atomic(path, id, 0644) : !write_file_new(path, id, 0644))
      if (auto theirs = read_existing(path); !theirs.empty()) id = theirs;
  }
  if (dfd >= 0) ::close(dfd);  // releases the lock
  return id;
}

std::string read_device_id() { return read_device_id(device_id_path()); }

}  // namespace brolt
