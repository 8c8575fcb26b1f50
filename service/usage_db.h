// usage.db as the service opens it: WAL, a 5 s busy timeout, the base schema;
// and the hourly retention.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "common/usage_retention.h"
#include "service/usage_db_copy.h"
#include "service/usage_db_limits.h"
#include "service/usage_db_logs.h"
#include "service/usage_db_salvage.h"

namespace brolt {

// Refuses a database or companion file (-wal, -shm, -journal) that is not a
// plain file (check_shared_db_files); creates a missing database
// group-writable.
Result<Db> open_usage_db(const fs::path& path);
// The one-shot verbs' open: the same, and damage any statement of the
// connection meets leaves the loop's mark (leave_damage_mark), as the
// desktop's reads do.
Result<Db> open_verb_usage_db(const fs::path& path);

// The loop's open, while nothing in this process has the database open. No
// entry beside the file costs it a row:
// - what a copy that did not finish left (usage.db.new-*) is removed;
// - a companion that is not a plain file, or that the data group could not
//   read, goes aside alone, unread, as usage.db-wal.corrupt-<UTC time> (the
//   first of -1, -2, ... free when that is taken; removed when it cannot
//   move);
// - a companion with other names gets a file of its own holding only what is
//   a log of this database (companion_log), holes kept; a planted file with
//   none, or -shm (an index SQLite rebuilds), goes aside unread;
// - a log with one name that SQLite would play back while no program has
//   the database open, but that is not this database's (companion_log: a
//   journal's header alone, another database's log), goes aside whole;
// - a usage.db with other names, or a log or index with other names while
//   another program has the database open, is copied with its rows and log
//   through SQLite into a file of its own, the other names keeping the old
//   file (crash-safe at every step: see copy_db_to_own_file);
// each with a log line. Only when the file itself cannot serve as a database
// (a link or not a regular file, not SQLite, a damaged page that a statement
// of the open meets or, for a small file, that a quick check finds) is a new
// one built whole beside it, with what is to be carried of the old one, and
// exchanged with it, the old one going to usage.db.corrupt-<UTC time> with
// its companions (replace_with_fresh_db; the loop carries the rows:
// Carrying), with log lines. A usage.db the data group could
// not read (root-only, another user's private file) goes aside the same
// way, whatever its names or damage, but unread: nothing of it is copied or
// carried ("not readable by the data group; set aside unread"). On an error
// the database stays where it is, and `names_failed` says whether putting
// its names right failed (no room for a copy, an entry that can be neither
// moved nor removed, or one renamed or planted at a name while it was
// opened): the loop then runs without a database of its own and tries again
// later. Another error (a lock held elsewhere is not corruption) means the
// loop cannot start. Its commits neither checkpoint
// nor sync: the loop checkpoints itself between passes (LoopCheckpoints),
// and the log file is cut back to kUsageWalLimitBytes whenever the log
// starts over.
Result<Db> open_loop_usage_db(const fs::path& path, Clock& clock, bool* names_failed = nullptr);

// The file at `path` read-only, for the loop's figures while it is not its
// own (open_loop_usage_db's names_failed): refused when it or a companion is
// a link, a FIFO or a folder, or a file the data group could not read.
Result<Db> open_usage_db_view(const fs::path& path);

// For the loop's own connection between passes (a stat of the path and its
// companions' fstatat through the walked folder, /proc/locks, nothing
// opened): when the path no longer names its file, or the file, its log or
// its index has other names or is no plain file (an administrator's `ln` or
// `cp -al` while the service runs), or the index at the -shm name is not
// the one the connection has open, the file's rows and log are copied into
// a new file at the path, as at the start, and `db` is reopened there:
// true. When the log it writes was removed or replaced, what that log holds
// is checkpointed through `db`, which then reopens and lays a new log down
// (the copy, at once, when a reader of an older state keeps the checkpoint
// from taking it all; nothing, when a new log was started at the name once
// all of it was in the file). Either way the other programs' connections
// read and write again after this pass. A wrong journal only goes aside.
// False when all is right. On an error (no room for the copy) `db` is closed without
// writing into the old file, and the error says why.
Result<bool> keep_db_names_right(Db& db, const fs::path& path, Clock& clock);

// For the service's own connection once a statement found the file damaged
// (db.damaged()): closes it, puts a new database in its place as the open
// does, with what can still be read of it and what `handed` lists (the
// record of a carrying into it, as committed) to be carried, and a
// connection to the new one in `db`. On an error `db` stays closed.
Status replace_damaged_usage_db(Db& db, const fs::path& path, Clock& clock,
                                const std::vector<CarriedFrom>& handed = {});

// Copies what the write-ahead log holds into the database file, as far as
// readers allow (a passive checkpoint), syncing the log first. The loop's
// connection does this between passes (LoopCheckpoints) and at the stop.
Status checkpoint_usage_db(Db& db);

// When the loop's connection checkpoints. Its commits only append to the
// log; a checkpoint syncs the log and the file, and the first commit after
// one that took the whole log starts the log over and syncs its new header.
// So a checkpoint runs once the log is big enough to be worth those syncs,
// or a few minutes after the first write it holds, never inside a flush;
// right after one that took the whole log, a commit that changes nothing
// pays for the new header there too. A power cut can take at most the
// writes since the last checkpoint, and never damages the file. A reader of
// an older state can keep part of the log from a checkpoint: the try comes
// again later, or once the log has grown by log_pages more, or each second
// once it is full.
struct CheckpointLimits {
  int64_t log_pages = 1000;  // about 4 MiB, SQLite's own default
  std::chrono::seconds max_age{300};
  std::chrono::seconds retry{15};  // after one a reader kept from the whole log
  // A log this big is full: bulk writes (the retention's batches) wait for a
  // checkpoint to take it, tried at every gap, each second, meanwhile.
  int64_t full_pages = kUsageWalLimitBytes / kUsagePageBytes;
  std::chrono::seconds full_retry{1};
};

class LoopCheckpoints {
 public:
  explicit LoopCheckpoints(Clock& clock, CheckpointLimits limits = {}) : clock_(clock), limits_(limits) {}
  LoopCheckpoints(const LoopCheckpoints&) = delete;
  LoopCheckpoints& operator=(const LoopCheckpoints&) = delete;

  // Follows the commits of `db`, the loop's connection, after each open;
  // `db` must close before this object goes.
  void watch(Db& db);
  // Checkpoints when due; true when it did (work between passes).
  bool step(Db& db);
  // Pages the log held after the last commit on the connection: 1 right
  // after a checkpoint that took the whole log (the empty commit).
  int64_t log_pages() const { return log_pages_; }
  bool full() const { return log_pages_ >= limits_.full_pages; }

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void start_log_over(Db& db);
  Clock& clock_;
  CheckpointLimits limits_;
  int64_t log_pages_ = 0;
  std::optional<MonoTime> first_write_;  // the oldest write not yet in a checkpoint
  std::optional<MonoTime> last_try_;
  int64_t pages_at_try_ = 0;
  bool own_commit_ = false;
};

// record_retention_pass in a short write transaction of its own: where the
// loop's retention and the prune-retention verb cut, and what the pass made
// of the clock.
Result<RetentionPass> begin_retention_pass(Db& db, Clock& clock, uint32_t cycle_day);

// The prune-retention verb: rows older than 14 days go, but none of the
// current or the previous billing cycle (renewing on `cycle_day`), and none
// by a date not believed yet (begin_retention_pass). A clock outside the
// range of the date types prunes nothing and says so. The lines it prints.
Result<std::vector<std::string>> prune_retention(Db& db, Clock& clock, uint32_t cycle_day);

}  // namespace brolt
