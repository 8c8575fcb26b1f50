#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "common/group_rights.h"
#include "common/safe_folder.h"

namespace brolt {
namespace {

fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return ss.str();
}

int lstat_shared(const fs::path& path, struct stat& st) {
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) return err ? err : ENOENT;
  return ::fstatat(folder->fd(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int unlink_shared(const fs::path& path) {
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) return err ? err : ENOENT;
  return ::unlinkat(folder->fd(), path.filename().c_str(), 0) == 0 ? 0 : errno;
}

int rename_shared(const fs::path& from, const fs::path& to) {
  if (folder_of(from).lexically_normal() != folder_of(to).lexically_normal()) return EXDEV;
  int err = 0;
  auto folder = open_safe_folder(folder_of(from), false, &err);
  if (!folder) return err ? err : ENOENT;
  const int dir = folder->fd();
  return ::renameat(dir, from.filename().c_str(), dir, to.filename().c_str()) == 0 ? 0 : errno;
}

FileStamp file_stamp(const fs::path& path) {
  struct stat st {};
  if (lstat_shared(path, st) != 0) return {};
  return {true, st.st_dev, st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file's access ACL as the kernel stores it; empty when it has none. An
// O_PATH descriptor takes no xattr call of its own: it goes by its
// /proc/self/fd link, which names the very file the descriptor holds.
std::optional<std::string> access_acl(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  const std::string by_link = fl >= 0 && (fl & O_PATH) != 0 ? fmt::format("/proc/self/fd/{}", fd) : "";
  const auto get = [&](void* to, size_t size) {
    return by_link.empty() ? ::fgetxattr(fd, kAccessAcl, to, size) : ::getxattr(by_link.c_str(), kAccessAcl, to, size);
  };
  for (int tries = 0; tries < 3; ++tries) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return errno == ENODATA || errno == ENOTSUP ? std::optional<std::string>{""} : std::nullopt;
    std::string acl(static_cast<size_t>(size), '\0');
    const ssize_t got = get(acl.data(), acl.size());
    if (got >= 0) return acl.substr(0, static_cast<size_t>(got));
    if (errno != ERANGE) return std::nullopt;  // ERANGE: it grew meanwhile
  }
  return std::nullopt;
}

// The new file `to` gets the rights of the old file `from` (stat `st`):
// owner, group, access ACL (or none, not the folder's default it inherited)
// and mode. 0 or the errno.
int take_rights(int from, const struct stat& st, int to) {
  const bool root = ::geteuid() == 0;
  if (!root && st.st_uid != ::geteuid()) return EPERM;
  if (::fchown(to, root ? st.st_uid : static_cast<uid_t>(-1), st.st_gid) != 0) return errno;
  const auto acl = access_acl(from);
  if (!acl) return errno ? errno : EIO;
  if (!acl->empty() ? ::fsetxattr(to, kAccessAcl, acl->data(), acl->size(), 0) != 0
                    : ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
    return errno;
  return ::fchmod(to, st.st_mode & 0777) == 0 ? 0 : errno;
}

// Puts the written file `tmp` in the place of the file `old` at `name`,
// only while the name still names it: exchanged, then looked at, and
// exchanged back when another writer's file came out. `tmp` is gone after.
int take_place(int dir, const std::string& tmp, const std::string& name, const struct stat& old) {
  const auto fail_with = [&](int err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  };
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, old)) return fail_with(EAGAIN);
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    // A file system without the exchange: the look above has to do.
    if (errno != EINVAL) return fail_with(errno);
    return ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0 ? 0 : fail_with(errno);
  }
  struct stat out {};
  if (::fstatat(dir, tmp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && same_file(out, old)) {
    ::unlinkat(dir, tmp.c_str(), 0);  // the old file lives on by its other names
    return 0;
  }
  // A writer replaced it just now: its file takes the name again, and the
  // copy goes.
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) ::unlinkat(dir, tmp.c_str(), 0);
  return EAGAIN;
}

std::expected<void, AtomicWriteError> write_atomically_at(int dir, const std::string& name, std::string_view contents,
                                                          const AtomicWrite& how) {
  using Step = AtomicWriteError::Step;
  mode_t mode = how.mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat old {};
  const bool taking = how.take_place_of >= 0;
  if (taking) {
    if (::fstat(how.take_place_of, &old) != 0) return std::unexpected(AtomicWriteError{Step::Create, errno});
    mode = old.st_mode & 0777;
  } else if (how.keep_existing_rights && ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    if (::geteuid() == 0) owner = {old.st_uid, old.st_gid};
  }
  static std::atomic<unsigned> counter{0};
  const std::string tmp = name + fmt::format(".tmp-{}-{}-{:x}", ::getpid(), counter++, std::random_device{}());
  // Taking a file's place, the new one is made for its owner alone until it
  // has the old one's rights.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, taking ? 0600 : mode);
  if (fd < 0) return std::unexpected(AtomicWriteError{Step::Create, errno});
  if (taking) {
    if (const int err = take_rights(how.take_place_of, old, fd); err != 0) {
      ::close(fd);
      ::unlinkat(dir, tmp.c_str(), 0);
      return std::unexpected(AtomicWriteError{Step::Create, err});
    }
  } else {
    if (owner) (void)!::fchown(fd, owner->first, owner->second);
    ::fchmod(fd, mode);  // not narrowed by the umask
    share_made_file(dir, fd);
  }
  bool ok = write_all(fd, contents) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(AtomicWriteError{Step::Write, saved});
  }
  if (taking) {
    if (const int err = take_place(dir, tmp, name, old); err != 0)
      return std::unexpected(AtomicWriteError{Step::Replace, err});
    return {};
  }
  int rc = ::renameat2(dir, tmp.c_str(), dir, name.c_str(), how.replace ? 0 : RENAME_NOREPLACE);
  if (rc != 0) {
    saved = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(AtomicWriteError{Step::Replace, saved});
  }
  return {};
}

}  // namespace

std::expected<void, AtomicWriteError> write_atomically(const fs::path& path, std::string_view contents,
                                                       const AtomicWrite& how) {
  // Every step in the folder the safe walk reached: no link another account
  // owns on the way leads the file elsewhere.
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Create, err});
  return write_atomically_at(folder->fd(), path.filename().string(), contents, how);
}

namespace {

Status publish(const fs::path& path, std::string_view contents, mode_t mode, bool replace) {
  auto done = write_atomically(path, contents, AtomicWrite{.mode = mode, .replace = replace});
  if (done) return {};
  static constexpr const char* kStep[] = {"create", "write", "replace"};
  return fail(fmt::format("cannot {} {}: {}", kStep[static_cast<int>(done.error().step)], path.string(),
                          std::strerror(done.error().code)));
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view contents, mode_t mode) {
  return publish(path, contents, mode, true);
}

Status write_file_new(const fs::path& path, std::string_view contents, mode_t mode) {
  return publish(path, contents, mode, false);
}

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

SharedFileError refusal(int code, std::string message) { return SharedFileError{code, std::move(message)}; }

}  // namespace

namespace {

// Whether the members of `group` may read the file `fd` holds, as the
// kernel decides for a member who neither owns it nor is named in its ACL:
// an entry that names the group (the owning group's, or a named group's)
// decides, within the mask; only without one do the rights of everyone else
// reach them (a file 0604 of the group is kept from its members).
bool group_reads(int fd, const struct stat& st, gid_t group) {
  const auto acl = access_acl(fd);
  if (!acl) return false;
  const bool group_class = (st.st_mode & S_IRGRP) != 0;  // the mask, with an ACL
  const bool others = (st.st_mode & S_IROTH) != 0;
  if (acl->empty()) return st.st_gid == group ? group_class : others;
  // A version word, then entries of a tag, rights and an id, little-endian.
  const auto word = [&](size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= static_cast<uint32_t>(static_cast<unsigned char>((*acl)[at + i])) << (8 * i);
    return v;
  };
  constexpr uint32_t kGroupObj = 0x04, kGroup = 0x08, kRead = 0x04;
  bool named = false, reads = false;
  for (size_t at = 4; at + 8 <= acl->size(); at += 8) {
    const uint32_t tag = word(at, 2), perm = word(at + 2, 2), id = word(at + 4, 4);
    if ((tag == kGroupObj && st.st_gid == group) || (tag == kGroup && id == group)) {
      named = true;
      reads = reads || (perm & kRead) != 0;
    }
  }
  return named ? reads && group_class : others;
}

}  // namespace

bool read_as_shared(int dirfd, int fd, const struct stat& st) {
  if (::geteuid() != 0 && st.st_uid == ::geteuid()) return true;
  struct stat folder {};
  return ::fstat(dirfd, &folder) == 0 && group_reads(fd, st, folder.st_gid);
}

std::optional<bool> entry_read_as_shared(int dirfd, const std::string& name) {
  const int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<bool> shared;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) shared = read_as_shared(dirfd, fd, st);
  ::close(fd);
  return shared;
}

SharedFileResult<int> open_shared_file(const fs::path& path, int flags, mode_t mode, std::optional<uid_t> owner,
                                       OtherNames names) {
  int err = 0;
  auto folder = open_safe_folder(folder_of(path), false, &err);
  if (!folder) {
    // A missing folder reads as a missing file.
    if (err == ELOOP) return std::unexpected(refusal(err, folder.error()));
    return std::unexpected(refusal(err, fmt::format("cannot open {}: {}", path.string(), std::strerror(err))));
  }
  return open_shared_file_at(folder->fd(), path, flags, mode, owner, names);
}

namespace {

int plain_open(const char* path, int flags, int mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }

SharedFileError open_failed(const fs::path& path, int err) {
  if (err == ELOOP) return refusal(err, fmt::format("{} is a link, not followed", path.string()));
  return refusal(err, fmt::format("cannot open {}: {}", path.string(), std::strerror(err)));
}

// Why the file an O_PATH descriptor `at` holds (its stat `st`) is not
// taken, when so: the same checks, in the same order, for every open.
std::optional<SharedFileError> judged_refusal(int dirfd, int at, const struct stat& st, const fs::path& path,
                                              const JudgedOpen& how) {
  const bool reads = (how.flags & O_ACCMODE) == O_RDONLY;
  if (S_ISLNK(st.st_mode)) return refusal(ELOOP, fmt::format("{} is a link, not followed", path.string()));
  if (how.same_as && file_id(st) != *how.same_as)
    return refusal(ESTALE, fmt::format("{} is another file than the one looked at, not read", path.string()));
  if (!S_ISREG(st.st_mode))
    return refusal(EINVAL, fmt::format("{} is {}, not a regular file", path.string(), file_kind(st.st_mode)));
  // What the kernel would refuse this account is refused as its open would
  // refuse it, asked of the very file.
  const int access = (how.flags & O_ACCMODE) == O_RDWR     ? R_OK | W_OK
                     : (how.flags & O_ACCMODE) == O_WRONLY ? W_OK
                                                           : R_OK | ((how.flags & O_TRUNC) ? W_OK : 0);
  if (::faccessat(AT_FDCWD, fmt::format("/proc/self/fd/{}", at).c_str(), access, AT_EACCESS) != 0)
    return open_failed(path, errno);
  // What the group reads, for the rules that ask: looked at once.
  std::optional<bool> shared;
  const auto group_may_read = [&] {
    if (!shared) shared = read_as_shared(dirfd, at, st);
    return *shared;
  };
  const bool names_allowed =
      how.names == OtherNames::SharedDb || (how.names == OtherNames::ReadShared && reads && group_may_read());
  if (st.st_nlink != 1 && !names_allowed)
    return refusal(EMLINK, fmt::format("{} has {} links, not read", path.string(), st.st_nlink));
  const bool group_rule = how.names == OtherNames::SharedDb || (how.names == OtherNames::ReadShared && reads);
  if (group_rule && !group_may_read())
    return refusal(EACCES, fmt::format("{} is not readable by the data group, not read", path.string()));
  if (how.owner && st.st_uid != *how.owner)
    return refusal(EPERM, fmt::format("{} belongs to uid {}, not {}", path.string(), st.st_uid, *how.owner));
  return std::nullopt;
}

std::function<void(const fs::path&, JudgedOpenStep)>& judged_open_hook() {
  static std::function<void(const fs::path&, JudgedOpenStep)> hook;
  return hook;
}

void reached(const fs::path& path, JudgedOpenStep step) {
  if (judged_open_hook()) judged_open_hook()(path, step);
}

// A new file at the name, made by this call or not at all (O_EXCL).
int make_entry(int dirfd, const std::string& name, const JudgedOpen& how) {
  const int flags = how.flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (how.open_call)
    return how.open_call(fmt::format("/proc/self/fd/{}/{}", dirfd, name).c_str(), flags, static_cast<int>(how.mode));
  return ::openat(dirfd, name.c_str(), flags, how.mode);
}

}  // namespace

SharedFileResult<JudgedFile> open_judged(int dirfd, const fs::path& path, const JudgedOpen& how) {
  const std::string name = path.filename().string();
  const auto open_call = how.open_call ? how.open_call : &plain_open;
  const bool creates = (how.flags & O_CREAT) != 0;
  const auto made = [&]() -> SharedFileResult<JudgedFile> {
    JudgedFile file{make_entry(dirfd, name, how), true, {}};
    if (file.fd < 0) return std::unexpected(open_failed(path, errno));
    if (::fstat(file.fd, &file.st) != 0) {
      const int err = errno;
      ::close(file.fd);
      return std::unexpected(refusal(err, fmt::format("cannot stat {}: {}", path.string(), std::strerror(err))));
    }
    return file;
  };
  if (creates && (how.flags & O_EXCL)) return made();
  // A name made and removed by another program between the look and the
  // making is looked at again, a few times.
  for (int tries = 0; tries < 3; ++tries) {
    const int at = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) {
      if (errno != ENOENT || !creates) return std::unexpected(open_failed(path, errno));
      auto file = made();
      if (file || file.error().code != EEXIST) return file;
      continue;
    }
    const auto close_at = [&](SharedFileError why) {
      ::close(at);
      return std::unexpected(std::move(why));
    };
    struct stat st {};
    if (::fstat(at, &st) != 0)
      return close_at(refusal(errno, fmt::format("cannot stat {}: {}", path.string(), std::strerror(errno))));
    if (auto refused = judged_refusal(dirfd, at, st, path, how)) return close_at(std::move(*refused));
    reached(path, JudgedOpenStep::Judged);
    // The very file the look judged, whatever is at the name by now.
    JudgedFile file{
        open_call(fmt::format("/proc/self/fd/{}", at).c_str(),
                  (how.flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC | O_NOCTTY, static_cast<int>(how.mode)),
        false,
        {}};
    if (file.fd < 0) return close_at(open_failed(path, errno));
    ::close(at);
    if (::fstat(file.fd, &file.st) != 0 || file_id(file.st) != file_id(st)) {
      ::close(file.fd);
      return std::unexpected(
          refusal(ESTALE, fmt::format("{} is another file than the one looked at, not read", path.string())));
    }
    reached(path, JudgedOpenStep::Opened);
    return file;
  }
  return std::unexpected(open_failed(path, EEXIST));
}

void set_judged_open_hook(std::function<void(const fs::path&, JudgedOpenStep)> hook) {
  judged_open_hook() = std::move(hook);
}

SharedFileResult<int> open_shared_file_at(int dirfd, const fs::path& path, int flags, mode_t mode,
                                          std::optional<uid_t> owner, OtherNames names) {
  auto file = open_judged(dirfd, path, JudgedOpen{.flags = flags, .mode = mode, .names = names, .owner = owner});
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->made) {
    // Not narrowed by the umask: a file of ours the group could not read
    // would be none of ours to the next reader (read_as_shared).
    (void)::fchmod(file->fd, mode & 07777);
    share_made_file(dirfd, file->fd);
  }
  return file->fd;
}

SharedFileResult<std::string> read_shared_fd(int fd, const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::unexpected(refusal(
        EFBIG, fmt::format("{} holds {} bytes, more than the {} allowed", path.string(), st.st_size, max_bytes)));
  }
  // The file may grow after the check: never read more than one byte past the cap.
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return std::unexpected(refusal(err, fmt::format("cannot read {}: {}", path.string(), std::strerror(err))));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes)
      return std::unexpected(
          refusal(EFBIG, fmt::format("{} holds more than the {} bytes allowed", path.string(), max_bytes)));
  }
  return text;
}

SharedFileResult<std::string> read_shared_file(const fs::path& path, std::size_t max_bytes, std::optional<uid_t> owner,
                                               OtherNames names) {
  auto fd = open_shared_file(path, O_RDONLY, 0, owner, names);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto text = read_shared_fd(*fd, path, max_bytes);
  ::close(*fd);
  return text;
}

OwnNameOutcome give_own_name(const fs::path& path, std::size_t max_bytes) {
  using Kind = OwnNameOutcome::Kind;
  auto folder = open_safe_folder(folder_of(path));
  if (!folder) return {};  // its readers tell why
  const int dir = folder->fd();
  // Whoever linked it in may not be able to read it: a copy the group can
  // read would hand them what its owner kept from them.
  auto opened = open_judged(dir, path, JudgedOpen{.flags = O_RDONLY, .names = OtherNames::SharedDb});
  if (!opened) {
    struct stat st {};
    if (opened.error().code != EACCES || ::fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_nlink <= 1)
      return {};
    return {Kind::Refused, fmt::format("{} has {} links, and the group may not read it", path.string(), st.st_nlink)};
  }
  const int fd = opened->fd;
  const struct stat& st = opened->st;
  if (st.st_nlink <= 1) {
    ::close(fd);
    return {};
  }
  const std::string problem = fmt::format("{} has {} links", path.string(), st.st_nlink);
  const auto refused = [&](const std::string& why) {
    ::close(fd);
    return OwnNameOutcome{Kind::Refused, problem + ", " + why};
  };
  auto text = read_shared_fd(fd, path, max_bytes);
  if (!text) return refused("and " + text.error().message);
  auto written = write_atomically_at(dir, path.filename().string(), *text, AtomicWrite{.take_place_of = fd});
  ::close(fd);
  if (written) return {Kind::Given, problem};
  // Another writer's file took the name meanwhile: it is one of its own.
  if (written.error().step == AtomicWriteError::Step::Replace && written.error().code == EAGAIN) return {};
  static constexpr const char* kStep[] = {"made", "written", "put in its place"};
  return {Kind::Refused,
          fmt::format("{}, and its copy could not be {}: {}", problem, kStep[static_cast<int>(written.error().step)],
                      std::strerror(written.error().code))};
}

std::string own_name_line(const fs::path& path, const OwnNameOutcome& outcome) {
  if (outcome.kind == OwnNameOutcome::Kind::Given)
    return fmt::format(
        "{} has other names ({}); its content was copied into a file of its own, and the other "
        "names keep the old one.",
        path.filename().string(), outcome.why);
  return fmt::format("{} has other names ({}); it is left as it is, and not read.", path.filename().string(),
                     outcome.why);
}

}  // namespace brolt
