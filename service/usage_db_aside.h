// Setting entries beside usage.db aside: a companion SQLite must not open,
// a name a copy found taken, and the dated names a damaged database goes
// to with its companions (usage_db_fresh.h).
// Every step goes through the walked folder's descriptor, and no entry is
// ever replaced: the first free of its dated names is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/shared_db.h"

namespace brolt {

// `from` renamed to `to` in the place's folder unless `to` is taken.
// False with errno on failure (EEXIST when taken).
bool rename_to_free_name(const SharedDbPlace& place, const std::string& from, const std::string& to);

// Removes a file, a link, a FIFO or an empty folder of the place's folder:
// 0, or the errno.
int remove_entry(const SharedDbPlace& place, const std::string& name);

// The folder's entries reach the disk with the files they name.
void sync_folder(const SharedDbPlace& place);

// "20261217T083000Z", by the date library (libc's gmtime_r reads the
// machine's zone file first).
std::string utc_stamp(int64_t unix);

// Moves the entry `name` aside under its first free dated name
// (`<name>.corrupt-<UTC>`, then `-1`, `-2`, ...); one that cannot be moved is
// removed. What became of it for a log line ("moved aside as X", "removed
// (...)"); nothing when the entry has gone meanwhile.
Result<std::optional<std::string>> set_entry_aside(const SharedDbPlace& place, const std::string& name, Clock& clock);

// A companion (`suffix`) SQLite must not open, or one with other names that
// holds no log of ours, goes aside alone, never followed nor read, and the
// database stays; with a log line.
Status set_companion_aside(const SharedDbPlace& place, std::string_view suffix, const std::string& problem,
                           Clock& clock);

// The reason a file the data group could not read (`problem`, from
// unshared_db_entry) goes aside with: nothing of it is read.
std::string set_aside_unread(const std::string& problem);

// Other entries may already hold the dated names (a member can know the
// next): up to this many are tried.
inline constexpr int kAsideNames = 100;

// The n-th dated name for `name` set aside: `<name>.corrupt-<UTC>`, then
// `-1`, `-2`, ...
std::string dated_name(const std::string& name, const std::string& stamp, int n);

// The first of the database's dated names from the n-th on that is free for
// it and each of its companions' suffixes, by its number.
std::optional<int> free_dated_name(const SharedDbPlace& place, const std::string& stamp, int from = 0);

}  // namespace brolt
