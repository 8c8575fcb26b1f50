/*
 * Checks that a program, with its links resolved, and every folder above it up to the root belong
 * to root and are closed to writing by group and others.
 */
#include "platform/protected_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace brolt {

Status check_root_only_path(const fs::path& program) {
  std::error_code ec;
  fs::path path = fs::canonical(program, ec);
  if (ec) return fail(fmt::format("{}: {}", program.string(), ec.message()));
  struct stat child {};
  if (::lstat(path.c_str(), &child) != 0) return fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (child.st_uid != 0) return fail(fmt::format("{} is not owned by root", path.string()));
  if (child.st_mode & (S_IWGRP | S_IWOTH)) return fail(fmt::format("{} is writable by other users", path.string()));
  for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    if (st.st_uid != 0) return fail(fmt::format("{} is not owned by root", dir.string()));
    // A root-owned sticky folder such as /tmp (mode 1777) passes: others may add files there, but
    // cannot rename or delete the root-owned child checked in the step before.
    bool sticky_ok = (st.st_mode & S_ISVTX) && child.st_uid == 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_ok)
      return fail(fmt::format("{} is writable by other users", dir.string()));
    child = st;
    if (dir == dir.root_path()) break;
  }
  return {};
}

}  // namespace brolt
