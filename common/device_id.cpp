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
#include "common/text.h"

namespace brolt {
namespace {

constexpr std::chrono::seconds kDeviceIdLockWait{2};

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The file's trimmed text, or empty when it is missing, unreadable, not UTF-8
// or blank. A link is not followed: the folder is writable by other users.
std::string read_existing(const fs::path& path) {
  auto text = read_shared_file(path);
  if (!text || !valid_utf8(*text)) return {};
  return trimmed(*text);
}

}  // namespace

std::string new_device_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string id = "brolt_anon_";
  for (unsigned char x : b) id += fmt::format("{:02x}", x);
  return id;
}

std::string read_device_id(const fs::path& path) {
  if (auto id = read_existing(path); !id.empty()) return id;

  std::error_code ec;
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(dir, ec);

  // Creators lock the folder, look again, and only then write: the second of
  // two programs starting together finds the first one's identifier.
  // Any account can open the folder and hold this lock: wait only so long.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0 && !flock_within(dfd, true, kDeviceIdLockWait))
    program_log(fmt::format("[Device ID] {} is locked by another program; creating device_id without waiting longer.",
                            dir.string()));
  std::string id = read_existing(path);
  if (id.empty()) {
    id = new_device_id();
    std::error_code ec2;
    bool present = fs::exists(fs::symlink_status(path, ec2));
    // A missing file is created exclusively; only a blank one is replaced.
    if (present ? !write_file_atomic(path, id, 0644) : !write_file_new(path, id, 0644))
      if (auto theirs = read_existing(path); !theirs.empty()) id = theirs;
  }
  if (dfd >= 0) ::close(dfd);  // releases the lock
  return id;
}

std::string read_device_id() { return read_device_id(device_id_path()); }

}  // namespace brolt
