// File helpers: whole-file reads, atomic replacement, and opening files in a
// folder that other users can write without following links.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

Result<std::string> read_file(const fs::path& path);

// Writes to a temporary file beside `path`, then renames it into place, so a
// reader sees the old file or the new one, never a part.
Status write_file_atomic(const fs::path& path, std::string_view contents, mode_t mode = 0644);

// Like write_file_atomic, but never replaces: fails (errno EEXIST in the
// message) when `path` already exists, so of two creators exactly one wins.
Status write_file_new(const fs::path& path, std::string_view contents, mode_t mode = 0644);

// open(2) with O_NOFOLLOW|O_CLOEXEC that also refuses anything but a regular
// file with a single link. Returns -1 on refusal or failure.
int open_regular_nofollow(const fs::path& path, int flags, mode_t mode = 0644);

// Writes all of `data`, retrying short writes; false on error.
bool write_all(int fd, std::string_view data);

}  // namespace brolt
