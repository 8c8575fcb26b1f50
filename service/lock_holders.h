// Who holds POSIX locks on a file, asked without a descriptor of it: closing
// one of a file SQLite has open in this process would drop its locks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brolt {

// The byte of a WAL index (-shm) every live SQLite connection to its
// database holds a read lock on (sqlite3.c: UNIX_SHM_DMS). Held by none, the
// next connection takes it alone and rebuilds the index from the log.
inline constexpr unsigned long kWalIndexDeadManByte = 128;

// The processes (their pids) holding a POSIX lock over `byte` (any, when
// nullopt) of the file with inode `ino`, as /proc/locks lists them (by the
// inode alone: a file system may report another device there than stat
// does); nullopt when that cannot be read.
std::optional<std::vector<std::string>> lock_holders(ino_t ino, std::optional<unsigned long> byte);

}  // namespace brolt
