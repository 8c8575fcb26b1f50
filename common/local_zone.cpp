#include "common/local_zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <mutex>
#include <system_error>

#include <date/tz.h>

#include "common/clock.h"
#include "common/paths.h"

namespace brolt {
namespace {

using std::chrono::seconds;

// Where Debian's date library reads the zones it knows.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo";
// The largest zone file is a few KiB; anything far larger is not one.
constexpr std::size_t kZoneFileMaxBytes = 64 * 1024;

const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) { return nullptr; }
}

const date::time_zone* utc_zone() {
  static const date::time_zone* z = find_zone("UTC");
  return z;
}

// A zone's name as it follows "zoneinfo/", the posix/ and right/ copies
// being the same zones.
std::string_view without_copy_folder(std::string_view name) {
  for (std::string_view copy : {"posix/", "right/"})
    if (name.starts_with(copy)) name.remove_prefix(copy.size());
  return name;
}

// The zone a path into a zone folder names: what follows its last "zoneinfo/".
const date::time_zone* zone_named_by(const std::string& path) {
  const auto at = path.rfind("zoneinfo/");
  if (at == std::string::npos) return nullptr;
  return find_zone(without_copy_folder(std::string_view(path).substr(at + std::strlen("zoneinfo/"))));
}

// Which version of a file a path leads to (links followed). The change time
// too: a copy replaced in place (`cp -p`) keeps the inode, and zone files of
// one release share their size and modification time.
struct Stamp {
  int error = 0;  // errno of stat, 0 when it is there
  bool dangling = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return {0,
          false,
          st.st_dev,
          st.st_ino,
          st.st_mode & S_IFMT,
          st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Stamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return stamp_of(st);
  Stamp s;
  s.error = errno;
  s.dangling = s.error == ENOENT && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  return s;
}

// A zone file's bytes, or why the file cannot be one ("is missing"). Anything
// but a regular file is refused before it is opened, and the open does not
// wait for a writer should a FIFO be swapped in.
std::expected<std::string, std::string> read_zone_file(const fs::path& path) {
  const Stamp before = stamp_of(path);
  if (before.dangling) return std::unexpected("is a dangling link");
  if (before.error == ENOENT || before.error == ENOTDIR) return std::unexpected("is missing");
  if (before.error) return std::unexpected(std::string("cannot be read: ") + std::strerror(before.error));
  if (before.mode != S_IFREG) return std::unexpected("is not a regular file");
  if (static_cast<uint64_t>(before.size) > kZoneFileMaxBytes) return std::unexpected("is not a zone file");

  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string("cannot be read: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("is not a regular file");
  }
  std::string bytes(kZoneFileMaxBytes + 1, '\0');
  std::size_t have = 0;
  int error = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error) return std::unexpected(std::string("cannot be read: ") + std::strerror(error));
  if (have > kZoneFileMaxBytes || !std::string_view(bytes.data(), have).starts_with("TZif"))
    return std::unexpected("is not a zone file");
  bytes.resize(have);
  return bytes;
}

bool same_bytes(const fs::path& file, const std::string& bytes) {
  const Stamp s = stamp_of(file);
  if (s.error || s.mode != S_IFREG || static_cast<uint64_t>(s.size) != bytes.size()) return false;
  auto theirs = read_zone_file(file);
  return theirs && *theirs == bytes;
}

// The zone a file named in the timezone file (one line, "Europe/Paris")
// gives, when its zone file holds exactly these bytes.
const date::time_zone* zone_named_in(const fs::path& name_file, const std::string& bytes) {
  const Stamp s = stamp_of(name_file);
  if (s.error || s.mode != S_IFREG || s.size > 256) return nullptr;
  const int fd = ::open(name_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  char buf[257];
  ssize_t n;
  do { n = ::read(fd, buf, sizeof buf); } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return nullptr;
  std::string_view name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  name = without_copy_folder(name);
  if (name.empty() || name.starts_with('/') || name.find("..") != std::string_view::npos) return nullptr;
  const auto* zone = find_zone(name);
  return zone && same_bytes(fs::path(kZoneFolder) / name, bytes) ? zone : nullptr;
}

// The zone whose file in the zone folder holds exactly these bytes. Aliases
// are links there and are passed over, so the zone's own name comes back;
// should several files still match, the first name in order, so the choice
// does not depend on the folder's listing order.
const date::time_zone* zone_with_bytes(const std::string& bytes) {
  std::error_code ec;
  fs::recursive_directory_iterator it(kZoneFolder, fs::directory_options::skip_permission_denied, ec);
  std::string best;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (it.depth() == 0 && fs::is_directory(status) && (p.filename() == "posix" || p.filename() == "right")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status) || it->file_size(type_ec) != bytes.size() || type_ec) continue;
    std::string name = p.lexically_relative(kZoneFolder).string();
    if (!best.empty() && name >= best) continue;
    if (find_zone(name) && same_bytes(p, bytes)) best = std::move(name);
  }
  return best.empty() ? nullptr : find_zone(best);
}

struct ContentKey {
  std::string path;
  Stamp file;
  Stamp name_file;
  bool operator==(const ContentKey&) const = default;
};

struct ZoneState {
  std::mutex mu;
  // The zone a file gives by its bytes, kept until the file (or the timezone
  // file beside it) changes, so the zone folder is walked once per change.
  bool filled = false;
  ContentKey key;
  const date::time_zone* zone = nullptr;
  std::string why;  // when no zone: "<path> is not a zone file"
  // Why UTC applies now (empty when a zone does), and the last reason logged.
  std::string fallback;
  std::string announced;

  void settle(std::string reason) {
    fallback = std::move(reason);
    if (fallback.empty()) announced.clear();
  }
};

ZoneState& state() {
  static ZoneState s;
  return s;
}

const date::time_zone* zone_from_contents(const fs::path& path) {
  ContentKey key{path.string(), stamp_of(path), stamp_of(timezone_name_path())};
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.filled || s.key != key) {
    s.filled = true;
    s.key = std::move(key);
    s.zone = nullptr;
    s.why.clear();
    auto bytes = read_zone_file(path);
    if (!bytes) {
      s.why = path.string() + " " + bytes.error();
    } else {
      s.zone = zone_named_in(timezone_name_path(), *bytes);
      if (!s.zone) s.zone = zone_with_bytes(*bytes);
      if (!s.zone) s.why = path.string() + " matches no zone in " + kZoneFolder;
    }
  }
  s.settle(s.zone ? std::string() : s.why);
  return s.zone ? s.zone : utc_zone();
}

}  // namespace

const date::time_zone* local_zone() {
  // Links are followed anew at every call (a readlink costs microseconds),
  // so a zone changed while the programs run applies to their next date.
  fs::path path = localtime_path();
  for (int hop = 0; hop < 8; ++hop) {
    if (const auto* zone = zone_named_by(path.string())) {
      auto& s = state();
      std::lock_guard lock(s.mu);
      s.settle({});
      return zone;
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return zone_from_contents(localtime_path());
}

void settle_libc_zone() {
  if (std::getenv("TZ")) return;  // libc reads the zone TZ names, not the machine's file
  const date::time_zone* zone = local_zone();
  ::setenv("TZ", zone ? zone->name().c_str() : "UTC", 1);
  ::tzset();
  ::unsetenv("TZ");
}

std::optional<std::string> take_local_zone_notice() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.fallback.empty() || s.fallback == s.announced) return std::nullopt;
  s.announced = s.fallback;
  return "[Time Zone] " + s.fallback + "; using UTC";
}

LocalTime local_time_at(int64_t unix, const date::time_zone* zone) {
  if (!zone) return {unix, 0};
  auto info = zone->get_info(date::sys_seconds{seconds{unix}});
  return {unix, static_cast<int32_t>(info.offset.count())};
}

std::string format_local(const LocalTime& t, const char* format) {
  date::local_seconds ls{seconds{t.unix + t.utc_offset}};
  return date::format(format, ls);
}

std::string format_local(const LocalTime& t) { return format_local(t, "%Y-%m-%d %H:%M:%S"); }

LocalTime local_now(Clock& clock) { return local_time_at(clock.unix_secs(), local_zone()); }

}  // namespace brolt
