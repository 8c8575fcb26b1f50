// usage.db's names put right: what another account, or an administrator's
// backup or tidy-up, can do to the database's names in the shared folder
// costs the database nothing. At the start (own_db_names) and between the
// loop's passes (put_db_names_right, which usage_db.h's keep_db_names_right
// follows with the loop's own open).
#pragma once

#include <optional>
#include <string>

#include "common/clock.h"
#include "common/result.h"
#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

// While nobody in this process has the database open:
// - a leftover of a copy that did not finish is removed;
// - a companion that is not a plain file, or that the data group could not
//   read (its owner kept it from the group), goes aside alone, unread;
// - a companion with other names gets a file of its own holding its log, or
//   goes aside;
// - usage.db with other names is copied with its rows and log through SQLite
//   into a file of its own (copy_db_to_own_file), which reads a log with
//   other names there and writes none.
// A log or index with other names that a connection has open (the desktop's,
// in WAL mode) cannot change names under it: the whole database is copied
// then instead. Returns the damage found in a file with other names, which
// is then set aside whole, as a usage.db that is itself a link or not a
// regular file is (by the open that refuses it). An error when a name could
// not be put right (no room for a copy, an entry that can be neither moved
// nor removed).
Result<std::optional<std::string>> own_db_names(const SharedDbPlace& place, Clock& clock);

// The loop's connection `db` to the database at `place`, between passes:
// what keep_db_names_right (usage_db.h) describes, but for the open at the
// end. True when the names were put right and `db` was closed: the caller
// opens the database at the name again. False when all is right. On an
// error `db` is closed without writing into the old file.
Result<bool> put_db_names_right(Db& db, const SharedDbPlace& place, Clock& clock);

// Whether this process holds the index at the database's -shm name: its
// connections in WAL mode hold a read lock on that file's dead-man byte.
// Read from /proc/locks, never through a descriptor of the file. Also true
// when that cannot be read.
bool wal_index_held_here(const SharedDbPlace& place);

}  // namespace brolt
