/*
 * Creates the file a download is written into, under a name derived from the destination. The
 * folder is opened and its owner checked once, and each later step works relative to that
 * descriptor, so renaming the path midway cannot lead to a different folder. An existing entry is
 * removed only if it is a regular file of this account.
 */
#include "desktop/core/downloader/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace brolt {

fs::path partial_path(const fs::path& destination) {
  // Appending with += keeps the name whole: "a.zip" becomes "a.zip.part", where / would add a path
  // component.
  fs::path p = destination;
  p += ".part";
  return p;
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<int> create_partial_file(const fs::path& destination) {
  const fs::path folder = destination.parent_path();
  const fs::path part = partial_path(destination);
  const std::string name = part.filename().string();

  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return fail(std::strerror(errno));
  struct stat ds {};
  if (::fstat(dir.fd, &ds) != 0) return fail(std::strerror(errno));
  // Another account could swap our file for its own there at any moment.
  if (ds.st_uid != ::geteuid() && ds.st_uid != 0) {
    return fail(fmt::format("the folder {} belongs to another account", folder.string()));
  }

  // O_EXCL makes an existing entry fail with EEXIST instead of being opened, which is what leads
  // to the checks below.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // The first pass may clear a leftover and the second then creates the file. Two passes bound the
  // loop if something keeps recreating the name.
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::openat(dir.fd, name.c_str(), flags, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail(std::strerror(errno));
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW this would describe a link's target, and the link test below
    // could never match.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile: try again
      return fail(std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return fail(fmt::format("{} is a link; nothing was written through it. Remove it and try again", part.string()));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is in the way and is not a file", part.string()));
    if (st.st_uid != ::geteuid()) {
      return fail(fmt::format("{} belongs to another account; nothing was written to it", part.string()));
    }
    // Our own leftover of an earlier run: removing the name touches no data
    // that any other name still points to.
    if (::unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  }
  return fail(fmt::format("{} keeps coming back; nothing was written to it", part.string()));
}

}  // namespace brolt
