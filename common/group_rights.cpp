#include "common/group_rights.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/safe_folder.h"
#include "common/settings_table.h"

namespace brolt {
namespace {

// An O_PATH descriptor takes no fchmod and no ACL call of its own: it goes
// by its /proc/self/fd link, which names the very file the descriptor holds,
// never a link planted in its place.
std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

bool path_only(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_PATH) != 0;
}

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

acl_t get_acl(int fd, acl_type_t type) {
  if (type == ACL_TYPE_ACCESS && !path_only(fd)) return acl_get_fd(fd);
  return acl_get_file(fd_path(fd).c_str(), type);
}

int set_acl(int fd, acl_type_t type, acl_t acl) {
  if (type == ACL_TYPE_ACCESS && !path_only(fd)) return acl_set_fd(fd, acl);
  return acl_set_file(fd_path(fd).c_str(), type, acl);
}

// Adds (or widens) the entry for `group` in the ACL of `type` on the file,
// keeping the other entries.
Status add_group_entry(int fd, acl_type_t type, gid_t group, bool dir) {
  acl_t acl = get_acl(fd, type);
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
    } else if (set_acl(fd, type, acl) != 0) {
      result = fail(fmt::format("acl_set: {}", std::strerror(errno)));
    }
    acl_free(add);
  }
  acl_free(acl);
  return result;
}

// The data folder as this process reaches it (in the service, its pinned
// walk), when `dirfd` holds that very folder.
bool is_data_folder(int dirfd) {
  struct stat here {
  }, data{};
  if (::fstat(dirfd, &here) != 0) return false;
  auto folder = open_data_folder();
  return folder && ::fstat(folder->fd(), &data) == 0 && here.st_dev == data.st_dev && here.st_ino == data.st_ino;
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

Status grant_group_rights(int fd, gid_t group, bool folder) {
  Status first;
  auto note = [&](Status s) {
    if (!s && first) first = s;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (st.st_gid != group && ::fchownat(fd, "", static_cast<uid_t>(-1), group, AT_EMPTY_PATH) != 0)
    note(fail(fmt::format("chown: {}", std::strerror(errno))));
  const mode_t want = folder ? ((st.st_mode & 07777) | S_ISGID | S_IRWXG) & ~(S_ISVTX | S_IWOTH)
                             : (st.st_mode & 07767) | S_IRGRP | S_IWGRP;
  // chown may clear setgid on files; set the mode after it.
  if ((path_only(fd) ? ::chmod(fd_path(fd).c_str(), want) : ::fchmod(fd, want)) != 0)
    note(fail(fmt::format("chmod: {}", std::strerror(errno))));
  note(add_group_entry(fd, ACL_TYPE_ACCESS, group, folder));
  if (folder) note(add_group_entry(fd, ACL_TYPE_DEFAULT, group, folder));
  return first;
}

void share_made_file(int dirfd, int fd) {
  if (!is_data_folder(dirfd)) return;
  if (auto group = data_group()) (void)grant_group_rights(fd, *group, /*folder=*/false);
}

}  // namespace brolt
