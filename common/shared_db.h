// SQLite files in the shared data folder (usage.db), which every account of
// the users' group can write: both programs open them only through these.
#pragma once

#include <chrono>
#include <string>

#include "common/paths.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace brolt {

// The files SQLite keeps beside a database, by the suffix of their names.
inline constexpr const char* kDbCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// What lstat finds at one name of a shared database (the file or a
// companion); a link is not followed.
struct SharedDbEntry {
  enum class Kind {
    Absent,
    Own,        // a regular file with one link
    MoreNames,  // a regular file with other names (hard links) as well
    Foreign,    // a link, a FIFO, a folder, a device: nothing SQLite may open
  } kind = Kind::Absent;
  std::string problem;  // for MoreNames and Foreign: "<path> has 2 links", "<path> is a link, not followed"
};
SharedDbEntry inspect_shared_db_entry(const fs::path& path);

// The database at `path` and each of its companions must be a regular file
// with one link, or absent: a link would have SQLite write into its target,
// a FIFO or a device would block it. Looked at by lstat alone, never through
// a descriptor: closing one of a file this process has open through SQLite
// would drop that connection's locks.
Status check_shared_db_files(const fs::path& path);

// Whether `path` names an entry of any kind (a link is not followed).
bool shared_db_entry_exists(const fs::path& path);

// The database's path with its folder walked by open_safe_folder: SQLite
// refuses a link anywhere in a path it opens without following links, and
// the folder may be reached through one that only root (or this program's
// own account) could have made, such as a moved /var or a data folder its
// owner put on a larger disk. A link any other account owns refuses the
// folder, as does a folder that cannot be reached. The file's own name is
// left as it is.
Result<fs::path> resolve_shared_db_folder(const fs::path& path);

// check_shared_db_files, then SQLite's open with `flags` on the path with its
// folder resolved (refused as resolve_shared_db_folder refuses it). SQLite
// opens by name, so the walked path goes to it with links refused: one put
// on that path after the walk fails the open. A read-write connection
// commits only while the path still names its file and that file and its
// companions pass check_shared_db_files (looked at as the commit holds the
// write lock): the service may have put a second name right by a copy
// meanwhile, and a write into the old file would be lost. The refused commit
// rolls back (commit_refused_for_names).
Result<Db> open_shared_db(const fs::path& path, int flags);

// Whether the path `db` opened its file by no longer names that file, by
// SQLite's own check (SQLITE_FCNTL_HAS_MOVED: a stat of the path, no
// descriptor opened).
bool shared_db_moved(Db& db);

// True when the last failure on `db` was a commit open_shared_db's check
// refused.
bool commit_refused_for_names(Db& db);

// "PRAGMA journal_mode=WAL;": the mode SQLite then reports. SQLite fails the
// switch at once, without its busy handler, while another connection holds a
// lock on a file in rollback mode; it is tried again until `wait` has passed.
Result<std::string> switch_to_wal(Db& db, std::chrono::milliseconds wait);

}  // namespace brolt
