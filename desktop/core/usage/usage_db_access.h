// How the desktop reaches usage.db: one connection per operation, read-only
// for every query, read-write only for the few things it writes, and the
// upkeep it runs once at start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/clock.h"
#include "common/paths.h"
#include "common/sqlite.h"
#include "common/usage_retention.h"
#include "common/usage_schema.h"

namespace brolt {

// How long the desktop's connections wait on a busy database.
inline constexpr int kDesktopDbBusyMs = 5000;

// How long a check for damage on the desktop's connections reads at most
// (Db::find_damage and the rest; 0.15 s for a file read whole, on a quiet
// machine), and how long the upkeep's transaction and each batch of the trim
// run: past it they end, so a command waits no longer for what a member
// planted in the file (a costly generated column, a costly index). A check
// that runs out finds nothing: the file is taken as one too large to check
// whole, and a statement that meets damage fails as it would there. An
// upkeep or a batch that runs out is undone, as on a busy file.
inline constexpr std::chrono::milliseconds kDesktopCheckBound{3000};

// Every open refuses a database or companion file that is not a regular file
// with one link (check_shared_db_files), with its reason as the error. A log
// at the name that is not the one the database's index describes (removed
// or replaced while another program had the database open) is the service's
// to put right, within a pass: each open waits for that up to this long,
// then fails with the reason.
inline constexpr std::chrono::seconds kMovedLogWait{10};

// Never creates the file. Fails with "Database file not found at <path>" when
// the file is missing and "Failed to open DB read-only: <error>" otherwise.
// A file without the service's tables answers as an empty database: nothing
// is recorded there yet.
Result<Db> open_usage_db_readonly();

// Opens the database read-write, creating the file when missing and laying
// down the shared tables when it lacks them (usage_db_setup.h); the error is
// SQLite's text. Both connections wait 5 s on a busy database.
Result<Db> open_usage_db_readwrite();
Result<Db> open_usage_db_readwrite(const fs::path& path);

// True when the database path names an existing file-system entry, a link
// included (not followed).
bool usage_db_exists();

// A read-write connection's commit goes through only while its file is
// still the database at the path with its names right (open_shared_db): the
// service puts a second name right by copying the file, and the old one is
// then nobody's. For a connection kept across a long run (a speed test's),
// these follow the file:

// A fresh read-write connection to `path` in place of `db` when the path no
// longer names db's file, or its log is no longer the one at the log's name
// or the one the index describes. When none can be opened (the open's wait
// for the names ran out), `db` stays and the open's reason is the error.
Status reopen_if_moved(Db& db, const fs::path& path);

// Runs `write` on `db` (after reopen_if_moved) and, when it failed because
// the file's names changed meanwhile (commit_refused_for_names), once more
// through a fresh connection, which then takes db's place. Its error, when
// the names could not be followed, is the open's reason, and `db` is still
// a connection whose names are wrong (shared_db_moved, shared_db_log_moved).
Status write_to_current_file(Db& db, const fs::path& path, const std::function<Status(Db&)>& write);

// The desktop's own schema additions are in common/usage_schema.h, where the
// service's carrying of a damaged file finds them too.

// Start-up upkeep (each part within kDesktopCheckBound): in one short transaction, ensures the index and the
// `source` column, asks `decide_cutoff` on the upkeep's connection where
// rows go (the service's retention pass, which also records itself) and
// deletes the first batch before it; the trim that goes on from there, none
// when it decides none or the upkeep could not run. Does
// nothing when the database does not exist or is damaged (Db::find_damage,
// or a statement of the transaction meets the damage): the service moves a
// damaged file aside as it was, and the desktop writes nothing into it.
// Every failure is swallowed. A writer holding the database for more than
// 2 s makes the upkeep wait for the next start.
using CutoffDecider = std::function<std::optional<int64_t>(Db&)>;
std::optional<RetentionRun> usage_db_upkeep(const CutoffDecider& decide_cutoff);

// Deletes the rest of the rows `run` deletes, in the retention's batches,
// each its own transaction, resting kTrimRest between them: longer than the
// longest pause of SQLite's busy wait, so a writer waiting on a batch (the
// service) goes before the next. The log is checkpointed after each batch
// and cut back to kUsageWalLimitBytes when it starts over; while a reader
// keeps a full log from starting over, the batches wait. Stops at the first
// failure, or once `stop` is set.
inline constexpr std::chrono::milliseconds kTrimRest{150};
void usage_db_trim(RetentionRun& run, Clock& clock, const std::atomic<bool>* stop = nullptr);

// Both, one after the other.
void usage_db_maintenance(const CutoffDecider& decide_cutoff, Clock& clock);

}  // namespace brolt
