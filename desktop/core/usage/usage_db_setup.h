// A data folder the service has not set up yet: no usage.db, or one an
// earlier desktop left without the service's tables. Nothing is recorded
// there yet, and the desktop's writes lay the shared tables down first.
#pragma once

#include "common/paths.h"
#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

// Whether `db` holds the service's usage table; the error when its schema
// cannot be read (a damaged or busy file).
Result<bool> holds_usage_tables(Db& db);

// Creates the file at `path` as the service does when nothing is there:
// mode 0664, so the users' group keeps its write right under the folder's
// default ACL (SQLite would make it 0644). It is made under a name of its
// own and moved in only while `path` is free, so no descriptor of a
// database file is opened and closed outside SQLite.
void create_usage_db_file(const SharedDbPlace& place);

// Lays the shared tables and the speed tests' `source` column into a file
// that lacks them, in one write transaction after switching the file to WAL
// as the service keeps it; nothing to do otherwise. A damaged file gets
// nothing: the service moves it aside as it was.
Status lay_down_usage_tables(Db& db);

// What a file without the tables reads as: an empty private database with
// the same tables.
Result<Db> empty_usage_db();

}  // namespace brolt
