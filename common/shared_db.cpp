#include "common/shared_db.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace brolt {

Status check_shared_db_files(const fs::path& path) {
  const auto check = [](const fs::path& f) -> Status {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a link, not followed", f.string()));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", f.string()));
    if (st.st_nlink != 1) return fail(fmt::format("{} has {} links", f.string(), st.st_nlink));
    return {};
  };
  if (auto st = check(path); !st) return st;
  for (const char* suffix : kDbCompanionSuffixes) {
    fs::path f = path;
    f += suffix;
    if (auto st = check(f); !st) return st;
  }
  return {};
}

bool shared_db_entry_exists(const fs::path& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

Result<Db> open_shared_db(const fs::path& path, int flags) {
  if (auto st = check_shared_db_files(path); !st) return fail(st.error());
  return Db::open(path, flags | SQLITE_OPEN_NOFOLLOW);
}

}  // namespace brolt
