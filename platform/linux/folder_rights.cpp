#include "platform/folder_rights.h"
#include "common/safe_folder.h"
#include "common/service_log.h"
#include "common/settings_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace brolt {
namespace {

// Whether an account other than root or this program's own could have put
// an entry in the folder: another owner, or write for the group or for all
// (with an ACL, the group bits are its mask, over every named entry).
bool others_could_write(const struct stat& st) {
  return (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether an account other than root or this program's own could have
// moved the folder `dirfd` holds into its place (a root-only folder on a
// disk the group may write, its lost+found): its parent is theirs to write,
// unless a sticky bit root or this account keeps there lets each account
// move only its own entries. A mount's top folder has a parent on its own
// file system that ".." does not show (a folder bound from a place the
// group writes): counted as theirs.
bool others_could_place(int dirfd) {
  struct stat parent {};
  if (::fstatat(dirfd, "..", &parent, 0) != 0) return true;
  struct statx self {};
  if (::statx(dirfd, "", AT_EMPTY_PATH, STATX_INO, &self) != 0) return true;
  if ((self.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 || (self.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return true;
  if (!others_could_write(parent)) return false;
  return (parent.st_mode & S_ISVTX) == 0 || (parent.st_uid != 0 && parent.st_uid != ::geteuid());
}

Status walk(int dirfd, gid_t group, int depth, const std::string& below);

// The entries of a folder no other account could write, each granted (a
// folder below walked whole); the first error.
Status walk_entries(int dirfd, gid_t group, int depth, const std::string& below) {
  Status first;
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return first;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return first;
  }
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // A link opens as the link itself, a FIFO without waiting for a writer.
    int fd = ::openat(dirfd, ent->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // vanished
    struct stat st {};
    Status s;
    if (::fstat(fd, &st) == 0) {
      if (S_ISDIR(st.st_mode) && name != "lost+found") {
        // The folder the descriptor holds, readable for its entries.
        int sub = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) {
          s = walk(sub, group, depth + 1, below + ent->d_name + "/");
          ::close(sub);
        }
      } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        s = grant_group_rights(fd, group, /*folder=*/false);
        if (!s) s = fail(fmt::format("{}{}: {}", below, name, s.error()));
      }
    }
    ::close(fd);
    if (!s && first) first = s;
  }
  ::closedir(d);
  return first;
}

// Walks the tree through open folder descriptors, so a folder swapped for a
// link between two steps is never followed. Entries are reached through
// O_PATH descriptors: SQLite's locks on a database are the process's POSIX
// locks, and closing any ordinary descriptor of the file drops them all
// (usage.db and its -wal and -shm may be open in the service while this
// runs); closing an O_PATH descriptor drops nothing. A folder's entries are
// granted only while no other account could have put one there, and before
// the folder itself becomes the group's: once it is the group's to write, a
// file in it may be anyone's (moved in with its owner and mode), so a
// rename landing after the listing must find the listing done. A folder
// below goes the same way, whole before the folder holding it. A top folder
// another account could have moved into its place holds what is not ours
// (they may move a folder of root's in): only the folder is granted. The programs
// give their own files the group's rights as they make them. The file
// system's lost+found is never ours. An error names its entry by its path
// below the top folder (`below`, "" or ending in '/').
Status walk(int dirfd, gid_t group, int depth, const std::string& below) {
  struct stat self {};
  Status first;
  if (depth <= 64 && ::fstat(dirfd, &self) == 0 && !others_could_write(self) &&
      (depth > 0 || !others_could_place(dirfd)))
    first = walk_entries(dirfd, group, depth, below);
  Status own = grant_group_rights(dirfd, group, /*folder=*/true);
  if (!own && !below.empty()) own = fail(fmt::format("{}: {}", below.substr(0, below.size() - 1), own.error()));
  return !first ? first : own;
}

// The grant on the folder an O_PATH descriptor holds, never on a path looked
// up again.
Status grant_group_modify_at(int folder, gid_t group) {
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open the folder: {}", std::strerror(errno)));
  Status s = walk(fd, group, 0, "");
  ::close(fd);
  return s;
}

}  // namespace

Status grant_group_modify(const fs::path& dir, gid_t group) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", dir.string(), std::strerror(errno)));
  Status s = walk(fd, group, 0, "");
  ::close(fd);
  return s;
}

void grant_data_dir_users_modify() {
  // A refused way to the folder is told once per start, not at every grant.
  static std::mutex mu;
  static std::string told;
  const fs::path dir = data_dir();
  auto folder = open_data_folder(/*make_missing=*/true);
  if (!folder) {
    const std::scoped_lock lock(mu);
    if (folder.error() != told)
      append_service_log(fmt::format("Folder rights not granted on {}: {}", dir.string(), folder.error()));
    told = folder.error();
    return;
  }
  {
    const std::scoped_lock lock(mu);
    told.clear();
  }
  auto group = data_group();
  Status st = group ? grant_group_modify_at(folder->fd(), *group)
                    : fail(fmt::format("no group {} on this system", setting_text(Setting::DataGroup)));
  if (!st) append_service_log(fmt::format("Folder rights not granted on {}: {}", dir.string(), st.error()));
}

}  // namespace brolt
