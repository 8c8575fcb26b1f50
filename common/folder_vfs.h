// SQLite's way into a folder the safe walk reached (open_safe_folder): a
// database there is named below /proc/self/fd/<folder>, which the kernel
// resolves through the walk's own descriptor, so SQLite's opens of the file,
// its log, its index and its journal, its deletes and its folder syncs all
// land in that very folder, whatever was swapped on the path since.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"

struct sqlite3_file;

namespace brolt {

// The name of the VFS that keeps such names as they are (SQLite's own would
// resolve the /proc link back into a path) and otherwise is SQLite's "unix"
// VFS. Registered on first use, never as the default.
const char* folder_vfs_name();

// Whether `file` is a write-ahead log SQLite opened through that VFS.
bool is_folder_wal(const sqlite3_file* file);

// Which file SQLite opened as `file` through that VFS (the one its judged
// open looked at), whatever the name names by now; nothing for a file of
// another VFS.
std::optional<FileId> folder_file_id(const sqlite3_file* file);

// "/proc/self/fd/<folder_fd>/<file>": `file` is one name, no '/'. The name
// is good for as long as `folder_fd` stays open.
std::string folder_file_name(int folder_fd, std::string_view file);

}  // namespace brolt
