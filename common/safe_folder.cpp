#include "common/safe_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace brolt {
namespace {

// The kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

std::string account(uid_t uid) {
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == 0 && out)
    return fmt::format("{} (uid {})", out->pw_name, uid);
  return fmt::format("uid {}", uid);
}

// Root made it, or this program's own account: nobody else could have.
bool trusted_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Whose files are trusted, as a refusal names them: "root's own links".
std::string trusted_whose(const char* what) {
  const uid_t self = ::geteuid();
  return self == 0 ? fmt::format("root's own {}", what)
                   : fmt::format("the {} of root and of this account, {},", what, account(self));
}

std::string refusal(const fs::path& link, const std::string& target, uid_t owner) {
  return fmt::format("{} is a link to {} owned by {}: not followed, as only {} lead on to a shared folder",
                     link.string(), target, account(owner), trusted_whose("links"));
}

// The names of `text` in front of those still to walk, in their order.
void walk_next(std::deque<std::string>& todo, const std::string& text) {
  std::vector<std::string> names;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) names.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  todo.insert(todo.begin(), names.begin(), names.end());
}

// The folders walked so far, "/" first: a descriptor and a name for each.
// ".." goes back to the folder the walk came through. A walk from a pinned
// folder starts at the pin and cannot go back past it.
class Trail {
 public:
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;
  explicit Trail(int root) : fds_{root} {}
  ~Trail() {
    for (int fd : fds_) ::close(fd);
  }
  int top() const { return fds_.back(); }
  void enter(int fd, std::string name) {
    fds_.push_back(fd);
    names_.push_back(std::move(name));
  }
  // False at the floor of a walk from a pin.
  bool leave() {
    if (names_.empty()) return true;  // "/.." is "/"
    if (names_.size() <= floor_) return false;
    ::close(fds_.back());
    fds_.pop_back();
    names_.pop_back();
    return true;
  }
  void back_to_root() {
    floor_ = 0;
    while (!names_.empty()) leave();
  }
  // The pinned folder as the first step after "/", named by its path.
  void start_at(int fd, const fs::path& path) {
    enter(fd, path.relative_path().string());
    floor_ = names_.size();
  }
  fs::path path() const {
    fs::path p = "/";
    for (const auto& n : names_) p /= n;
    return p;
  }
  // The last folder's descriptor, kept from the closing.
  int release_top() {
    int fd = fds_.back();
    fds_.pop_back();
    return fd;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> names_;
  size_t floor_ = 0;
};

// The pinned walk: the folder as it was asked for and as walked, and the
// walk's descriptor.
struct Pin {
  fs::path asked;
  fs::path walked;
  int fd = -1;
  unsigned generation = 0;
};
std::mutex g_pin_mu;
Pin g_pin;

// What of `whole` lies below `base` ("" for base itself), when it does.
std::optional<fs::path> below(const fs::path& whole, const fs::path& base) {
  if (base.empty()) return std::nullopt;
  auto w = whole.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++w)
    if (w == whole.end() || *w != *b) return std::nullopt;
  fs::path rest;
  for (; w != whole.end(); ++w) rest /= *w;
  return rest;
}

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();  // "a/b/" names "a/b"
  return n;
}

}  // namespace

SafeFolder::SafeFolder(SafeFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SafeFolder& SafeFolder::operator=(SafeFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SafeFolder::~SafeFolder() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// open_safe_folder's walk; from "/" alone when `from_pin` is false.
Result<SafeFolder> walk_folder(const fs::path& dir, bool make_missing, int* err, bool from_pin) {
  // The failure's errno for the caller, its text as the error.
  const auto failed = [err](int code, std::string message) -> Result<SafeFolder> {
    if (err) *err = code;
    return fail(std::move(message));
  };
  if (dir.empty()) return failed(ENOENT, "no folder named");
  std::error_code ec;
  const fs::path whole = fs::absolute(dir, ec);
  if (ec) return failed(ec.value(), fmt::format("cannot place {}: {}", dir.string(), ec.message()));
  // Only a plain path: ".." after a link is the kernel's to resolve.
  const bool plain = std::none_of(whole.begin(), whole.end(), [](const fs::path& n) { return n == ".."; });
  // The data folder is the service's to make: one a program of another
  // account made would be that account's, which the service does not take
  // as its own. Such a program walks to it without making it, and makes
  // only what is missing below it.
  std::optional<SafeFolder> data;
  fs::path below_data;
  if (make_missing && ::geteuid() != 0) {
    const fs::path data_path = normal(fs::absolute(data_dir(), ec));
    if (auto rest = ec ? std::nullopt : below(normal(whole), data_path)) {
      if (!plain) {
        make_missing = false;
      } else {
        auto folder = walk_folder(data_path, /*make_missing=*/false, err, from_pin);
        if (!folder || rest->empty()) return folder;
        data = std::move(*folder);
        below_data = std::move(*rest);
      }
    }
  }
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return failed(errno, fmt::format("cannot open /: {}", std::strerror(errno)));
  Trail trail(root);
  std::deque<std::string> todo;
  bool at_pin = false;
  if (data) {
    const int fd = ::fcntl(data->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failed(errno, fmt::format("cannot keep {}: {}", data->path().string(), std::strerror(errno)));
    trail.start_at(fd, data->path());
    walk_next(todo, below_data.string());
    at_pin = true;
  } else if (from_pin) {
    const std::scoped_lock lock(g_pin_mu);
    const fs::path asked = normal(whole);
    std::optional<fs::path> rest = plain ? below(asked, g_pin.asked) : std::nullopt;
    if (plain && !rest) rest = below(asked, g_pin.walked);
    const int pinned = rest ? ::fcntl(g_pin.fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (rest && pinned >= 0) {
      trail.start_at(pinned, g_pin.walked);
      walk_next(todo, rest->string());
      at_pin = true;
    }
  }
  if (!at_pin) walk_next(todo, whole.string());
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (!trail.leave())
        return failed(EXDEV, fmt::format("{} leads out of {}, the folder walked at the start", dir.string(),
                                         trail.path().string()));
      continue;
    }
    // A link opens as the link itself, so its owner and its target are read
    // from the one file.
    int fd = ::openat(trail.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make_missing) {
      if (::mkdirat(trail.top(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return failed(errno, fmt::format("cannot make {}: {}", (trail.path() / name).string(), std::strerror(errno)));
      fd = ::openat(trail.top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
      return failed(errno, fmt::format("cannot open {}: {}", (trail.path() / name).string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int code = errno;
      ::close(fd);
      return failed(code, fmt::format("cannot stat {}: {}", (trail.path() / name).string(), std::strerror(code)));
    }
    if (S_ISDIR(st.st_mode)) {
      trail.enter(fd, name);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      ::close(fd);
      return failed(ENOTDIR, fmt::format("{} is not a folder", (trail.path() / name).string()));
    }
    const fs::path link = trail.path() / name;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    const int code = errno;
    ::close(fd);
    if (n < 0) return failed(code, fmt::format("cannot read the link {}: {}", link.string(), std::strerror(code)));
    target.resize(static_cast<size_t>(n));
    if (!trusted_owner(st.st_uid)) return failed(ELOOP, refusal(link, target, st.st_uid));
    if (++links > kMaxLinks)
      return failed(ELOOP, fmt::format("more than {} links on the way to {} (a loop?), at {}", kMaxLinks, dir.string(),
                                       link.string()));
    if (target.empty()) return failed(ENOENT, fmt::format("{} is an empty link", link.string()));
    if (target.front() == '/') trail.back_to_root();
    walk_next(todo, target);
  }
  fs::path path = trail.path();
  return SafeFolder(trail.release_top(), std::move(path));
}

}  // namespace

Result<SafeFolder> open_safe_folder(const fs::path& dir, bool make_missing, int* err) {
  return walk_folder(dir, make_missing, err, /*from_pin=*/true);
}

Result<SafeFolder> open_data_folder(bool make_missing) { return open_safe_folder(data_dir(), make_missing); }

namespace {

void unpin(unsigned generation) {
  const std::scoped_lock lock(g_pin_mu);
  if (generation != 0 && g_pin.generation != generation) return;
  if (g_pin.fd >= 0) ::close(g_pin.fd);
  g_pin = Pin{.generation = g_pin.generation};
}

}  // namespace

DataFolderPin::DataFolderPin(const fs::path& dir) {
  unpin(0);  // the walk is a fresh one
  auto folder = walk_folder(dir, /*make_missing=*/true, nullptr, /*from_pin=*/false);
  if (!folder) {
    walked_ = fail(folder.error());
    return;
  }
  std::error_code ec;
  const fs::path asked = normal(fs::absolute(dir, ec));
  const std::scoped_lock lock(g_pin_mu);
  g_pin = Pin{asked, folder->path(), ::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0), g_pin.generation + 1};
  generation_ = g_pin.generation;
}

DataFolderPin::~DataFolderPin() {
  if (generation_ != 0) unpin(generation_);
}

Result<std::optional<SafeFolder>> DataFolderPin::look_again() const {
  fs::path asked;
  {
    const std::scoped_lock lock(g_pin_mu);
    if (generation_ == 0 || g_pin.generation != generation_) return fail("the folder is not pinned");
    asked = g_pin.asked;
  }
  auto folder = walk_folder(asked, /*make_missing=*/true, nullptr, /*from_pin=*/false);
  if (!folder) return fail(folder.error());
  struct stat now {
  }, held{};
  if (::fstat(folder->fd(), &now) != 0)
    return fail(fmt::format("cannot stat {}: {}", asked.string(), std::strerror(errno)));
  {
    const std::scoped_lock lock(g_pin_mu);
    // The pin holds its folder open: no other folder takes its inode meanwhile.
    if (g_pin.fd >= 0 && ::fstat(g_pin.fd, &held) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
      return std::optional<SafeFolder>();
  }
  // Made the service's only where it rightly may: a folder root owns (the
  // one the walk just made, one an administrator made, one of root's moved
  // in), given the group's rights as at a start. Another account's folder
  // (a member's, made in the folder's place or exchanged in) stays theirs:
  // taking it would mean taking their rights on it.
  if (!trusted_owner(now.st_uid))
    return fail(fmt::format("{} is a folder of {}: not followed, as only {} become the data folder",
                            folder->path().string(), account(now.st_uid), trusted_whose("folders")));
  return std::optional<SafeFolder>(std::move(*folder));
}

bool DataFolderPin::removed() const {
  const std::scoped_lock lock(g_pin_mu);
  struct stat held {};
  return g_pin.generation == generation_ && g_pin.fd >= 0 && ::fstat(g_pin.fd, &held) == 0 && held.st_nlink == 0;
}

Status DataFolderPin::follow(const SafeFolder& folder) {
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot keep {}: {}", folder.path().string(), std::strerror(errno)));
  const std::scoped_lock lock(g_pin_mu);
  if (generation_ == 0 || g_pin.generation != generation_) {
    ::close(fd);
    return fail("the folder is not pinned");
  }
  if (g_pin.fd >= 0) ::close(g_pin.fd);
  g_pin.fd = fd;
  g_pin.walked = folder.path();
  return {};
}

}  // namespace brolt
