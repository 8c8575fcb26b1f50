#include "platform/folder_rights.h"
#include "common/safe_folder.h"
#include "common/service_log.h"
#include "common/settings_table.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace brolt {
namespace {

// Entries are reached through O_PATH descriptors. SQLite's locks on a
// database are the process's POSIX locks, and closing any ordinary
// descriptor of the file drops them all: usage.db and its -wal and -shm are
// open in the service while this runs. Closing an O_PATH descriptor drops
// nothing. Rights go through the descriptor or its /proc/self/fd link,
// which names the very file the descriptor holds, never a link planted in
// its place.
std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// A data file never gets execute for the group. A file made in a granted
// folder inherits the folder's default ACL, whose owning-group entry is rwx
// (folders need x): the mask recalculated over it would hand execute to
// every entry of the group class.
bool drop_group_execute(acl_t acl) {
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(e, &tag) != 0) return false;
    if (tag != ACL_GROUP_OBJ && tag != ACL_MASK) continue;
    if (acl_get_permset(e, &perms) != 0 || acl_delete_perm(perms, ACL_EXECUTE) != 0 || acl_set_permset(e, perms) != 0)
      return false;
  }
  return true;
}

// Adds (or widens) the entry for `group` in the ACL of `type` on the file,
// keeping the other entries.
Status add_group_entry(int fd, acl_type_t type, gid_t group, bool dir) {
  const std::string proc = fd_path(fd);
  acl_t acl = acl_get_file(proc.c_str(), type);
  if (!acl) return fail(fmt::format("acl_get: {}", std::strerror(errno)));
  if (type == ACL_TYPE_DEFAULT && acl_entries(acl) == 0) {
    // A default ACL starts from the folder's own mode bits.
    acl_free(acl);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    acl = acl_from_mode(st.st_mode & 07777);
    if (!acl) return fail(std::strerror(errno));
  }
  std::string text = fmt::format("g:{}:{}", group, dir ? "rwx" : "rw-");
  acl_t add = acl_from_text(text.c_str());
  Status result;
  if (!add) {
    result = fail(fmt::format("acl_from_text: {}", std::strerror(errno)));
  } else {
    // Replace our group's entry if present, then append the new one.
    acl_entry_t e;
    for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      acl_get_tag_type(e, &tag);
      if (tag != ACL_GROUP) continue;
      auto* q = static_cast<gid_t*>(acl_get_qualifier(e));
      bool ours = q && *q == group;
      if (q) acl_free(q);
      if (ours) {
        acl_delete_entry(acl, e);
        break;
      }
    }
    acl_entry_t src, dst;
    acl_get_entry(add, ACL_FIRST_ENTRY, &src);
    if (acl_create_entry(&acl, &dst) != 0 || acl_copy_entry(dst, src) != 0 || acl_calc_mask(&acl) != 0 ||
        (!dir && !drop_group_execute(acl))) {
      result = fail(fmt::format("acl edit: {}", std::strerror(errno)));
    } else if (acl_set_file(proc.c_str(), type, acl) != 0) {
      result = fail(fmt::format("acl_set: {}", std::strerror(errno)));
    }
    acl_free(add);
  }
  acl_free(acl);
  return result;
}

// `fd` may be an O_PATH descriptor.
Status grant_one(int fd, gid_t group, bool dir) {
  Status first;
  auto note = [&](Status s) {
    if (!s && first) first = s;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (st.st_gid != group && ::fchownat(fd, "", static_cast<uid_t>(-1), group, AT_EMPTY_PATH) != 0)
    note(fail(fmt::format("chown: {}", std::strerror(errno))));
  mode_t want = dir ? (st.st_mode & 07777) | S_ISGID | S_IRWXG : (st.st_mode & 07767) | S_IRGRP | S_IWGRP;
  // chown may clear setgid on files; set the mode after it.
  if (::chmod(fd_path(fd).c_str(), want) != 0) note(fail(fmt::format("chmod: {}", std::strerror(errno))));
  note(add_group_entry(fd, ACL_TYPE_ACCESS, group, dir));
  if (dir) note(add_group_entry(fd, ACL_TYPE_DEFAULT, group, dir));
  return first;
}

// Walks the tree through open folder descriptors, so a folder swapped for a
// link between two steps is never followed. An error names its entry by its
// path below the top folder (`below`, "" or ending in '/').
Status walk(int dirfd, gid_t group, int depth, const std::string& below) {
  Status first = grant_one(dirfd, group, true);
  if (!first && !below.empty()) first = fail(fmt::format("{}: {}", below.substr(0, below.size() - 1), first.error()));
  if (depth > 64) return first;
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
      if (S_ISDIR(st.st_mode)) {
        // The folder the descriptor holds, readable for its entries.
        int sub = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) {
          s = walk(sub, group, depth + 1, below + ent->d_name + "/");
          ::close(sub);
        }
      } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        s = grant_one(fd, group, false);
        if (!s) s = fail(fmt::format("{}{}: {}", below, name, s.error()));
      }
    }
    ::close(fd);
    if (!s && first) first = s;
  }
  ::closedir(d);
  return first;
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

std::optional<gid_t> data_group() {
  std::string name = setting_text(Setting::DataGroup);
  gid_t gid = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), gid);
  if (ec == std::errc{} && p == name.data() + name.size()) return gid;
  struct group gr {};
  struct group* out = nullptr;
  std::string buf(16384, '\0');
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return out->gr_gid;
}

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
  auto folder = open_safe_folder(dir, /*make_missing=*/true);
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
