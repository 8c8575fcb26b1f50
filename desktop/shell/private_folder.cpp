/*
 * Creates a folder, then judges what really stands at the path, so a folder that already existed
 * must pass the same tests as a new one.
 */
#include "desktop/shell/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace brolt {

bool ensure_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // lstat does not follow links, so a symlink fails S_ISDIR even when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace brolt
