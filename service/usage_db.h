// usage.db as the service opens it: WAL, a 5 s busy timeout, the base schema;
// and the hourly retention.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"
#include "common/usage_retention.h"

namespace brolt {

// How long a statement waits for a lock another connection holds.
inline constexpr int kUsageDbBusyMs = 5000;

// Refuses a database or companion file (-wal, -shm, -journal) that is not a
// plain file (check_shared_db_files); creates a missing database
// group-writable.
Result<Db> open_usage_db(const fs::path& path);

// The loop's open. A wrong name beside a sound file costs it nothing: a
// companion that is not a plain file is moved aside alone as
// usage.db-wal.corrupt-<UTC time> (and so on), a companion with other names
// gets a copy of its bytes of its own, and a usage.db with other names is
// copied with its rows into a file of its own, the other names keeping the
// old one; each with a log line. Only when the file itself cannot serve as
// a database (a link or not a regular file, not SQLite, or, for a small
// file, a damaged page that a quick check finds) is it moved aside as
// usage.db.corrupt-<UTC time> with its companions, with log lines, and a
// new one is created. An error means the loop cannot start (a lock held
// elsewhere is not corruption); the database stays where it is. Its commits
// neither checkpoint nor sync: the loop checkpoints itself between passes
// (LoopCheckpoints), and the log file is cut back to kUsageWalLimitBytes
// whenever the log starts over.
Result<Db> open_loop_usage_db(const fs::path& path, Clock& clock);

// For the service's own connection once a statement found the file damaged
// (db.damaged()): closes it, moves the file aside as the open does, and
// puts a connection to a new database in `db`. On an error `db` stays closed.
Status replace_damaged_usage_db(Db& db, const fs::path& path, Clock& clock);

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
