// Copies that give usage.db, or a log of it, a file of its own when the
// file has other names as well (an administrator's `ln` or `cp -al`), or
// when the service's open file no longer has its name. Every step goes
// through the walked folder's descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

// A name of our own beside the database for a file about to take its
// place, `<name>.new-<pid>-<count>-<hex>`; its companions add their suffixes
// to it. What has that form is ours to remove at the next start
// (remove_copy_leftovers); the desktop's own new file (`<name>.new-<uuid>`,
// renamed into place at once) is not.
std::string fresh_name(const SharedDbPlace& place);

// A copy that did not finish (the process killed, the machine off) leaves
// its file, and maybe a journal of it, under a fresh name: removed, with a
// log line.
void remove_copy_leftovers(const SharedDbPlace& place);

// The first `length` bytes of the file `name` (all of it when nullopt)
// copied into a file of its own that takes its name, its other names keeping
// the old one; holes stay holes. Only a file the data group could read, and
// with `same_as` only the file judged before (open_judged). Nothing in this
// process may hold the database open meanwhile: closing the descriptors read
// here would drop a lock of SQLite's.
Status copy_bytes_to_own_file(const SharedDbPlace& place, const std::string& name, const std::string& tmp,
                              std::optional<uint64_t> length, std::optional<FileId> same_as = std::nullopt);

// Room for `bytes` more on the folder's file system, or why not.
Status room_for(const SharedDbPlace& place, uint64_t bytes);

// Why a copy is made, for its steps and its log line.
struct DbCopyCase {
  std::string wrong;    // the entry whose names were wrong
  std::string problem;  // how: "<path> has 2 links", "usage.db-wal was removed while …"
  // The name no longer names the file `own` has open: what is there goes
  // aside, and the rows are read through `own`.
  bool moved = false;
  // The rows are read through `own`, whose view of the log and index is the
  // service's own (the index at the name is not the one it has open).
  bool from_own = false;
  // `wrong` has other names; else `problem` says what became of it.
  bool other_names = true;
  // How the rows were read when not through a connection to the old file
  // (the caller's `given`), as the line says it: " from the file and its
  // log ...".
  std::string read_as;
};

// The database's rows, with what its log holds, copied through SQLite's
// backup into a new file that then takes the name alone; other names keep
// the old file, which is only read. `own` is the loop's connection to the
// old file when it has one. With `given`, the rows are read through it and
// no lock is taken here: the caller holds every writer off meanwhile.
// Crash-safe at every step (see the .cpp). The damage found in the source,
// which is then no copy's source, or an error.
Result<std::optional<std::string>> copy_db_to_own_file(const SharedDbPlace& place, const DbCopyCase& why, Db* own,
                                                       Clock& clock, Db* given = nullptr);

// The steps of a copy taking usage.db's place, for a test that ends the
// process at one: the copy's first pages written, the copy whole and synced,
// the copy renamed over the path, the old companions' names gone.
enum class DbCopyStep { Copying, Copied, Renamed, NamesCleared };
void set_db_copy_step_hook(std::function<void(DbCopyStep)> hook);

}  // namespace brolt
