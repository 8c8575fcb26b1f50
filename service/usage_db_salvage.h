// What a usage.db set aside as damaged still holds, carried into the new one
// that took its place, so the cycle's figures and all time read what was
// used, not nothing. The file set aside is read through SQLite alone,
// read-only, through the walked folder's descriptor, for our own tables
// only (usage_tables.h), around its damaged pages (readable_rows.h); none of
// its stored text runs.
//
// The new file is laid down whole before it takes usage.db's name
// (usage_db_fresh.h, lay_down): the record of what is to be carried, the
// small tables every figure, retention pass and alert reads, every
// AUTOINCREMENT counter raised above every id the files set aside can hold,
// and the sums of the usage rows still to carry with the mark of the ids
// they stand for (usage_counting.h), which every reader counts instead of
// those rows while they go in. The rows then go in short batches between
// the loop's passes, each a write transaction of its own followed by a
// rest, so the desktop's writes wait for none long. Each table goes in
// ascending key order, which fills the new file's pages as a plain copy
// does: first its rows from the live and the previous billing cycle on
// (every table's, the newest file first), then its older rows from the
// lowest key up. How far each table got is written in the same transaction
// as its rows (carried_from), with what they add to the carried count
// (usage_counting.h): a stop at any moment resumes at the next start, losing
// no row and carrying none twice. The last batch of the last file removes
// the record and the sums in its own transaction, what the rows carried do
// not cover of the sums (rows deleted from a file set aside after the sums
// were taken, such as by the desktop's trim before the exchange) going into
// retention's sums, so every state of the file reads whole figures and all
// time loses none of what the sums counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

// A batch writes for about this long, then commits: another program's
// commit waits at most that long plus the commit, also with every core busy.
// The rest after it is longer than the longest pause of SQLite's busy wait
// (100 ms), so a writer waiting on the batch (the desktop) goes before the
// next one.
inline constexpr std::chrono::milliseconds kCarryBatchTime{100};
inline constexpr std::chrono::milliseconds kCarryRest{125};
// After a batch that failed (no room on the disk, a lock held past the busy
// timeout, a file set aside that is busy), the next try.
inline constexpr std::chrono::seconds kCarryRetry{10};
// Ids kept free above every usage row id the files set aside can hold: a
// carried row whose id another program took in the new file meanwhile goes
// in under one of them, an id the readers count through the sums.
inline constexpr int64_t kCarrySpareIds = int64_t{1} << 20;

struct ReadRow;

// One row of carried_from.
struct CarriedFrom {
  std::string source;      // usage.db.corrupt-<UTC time>
  std::string table_name;  // empty: the file's own row
  int64_t set_aside_at = 0;
  std::optional<int64_t> last_id;  // the last key carried or passed over in the run under way
  std::optional<std::string> last_name;
  bool done = false;
  int64_t carried = 0;
  int64_t unreadable = 0;
  // The lowest key of the live and the previous cycle's rows, which go
  // first; the keys below it come after. None: one run of every key.
  std::optional<int64_t> split_id;
  std::optional<std::string> split_name;
  bool older = false;  // the run of the keys below the split is under way
  // Written by a version that carried newest first: last_id was the lowest
  // key carried, every one above it was.
  bool newest_first = false;
  bool operator==(const CarriedFrom&) const = default;
};

// Notes in `fresh` that `aside`, set aside at `now`, is to be carried into it.
Status record_set_aside(Db& fresh, const std::string& aside, int64_t now);

struct CarryStart {
  int64_t cycles_from = 0;  // the previous billing cycle's start: the rows from then on go first
  std::chrono::milliseconds batch_time = kCarryBatchTime;
  std::chrono::milliseconds rest = kCarryRest;
};

// The previous billing cycle's start by the configured renewal day, or two
// months back when the calendar cannot be believed.
CarryStart carry_start_now(Clock& clock);

class Carrying {
 public:
  // In `fresh`, the new file before it takes usage.db's name: the record of
  // `aside` (set aside at `now`, read meanwhile at the name `read_at`; none:
  // a file not read) and of what `handed` lists (a carrying into it that was
  // under way, as committed), the small tables of each, the counters raised
  // and the sums of the usage rows still to carry (begin_carried_rows). A
  // file that cannot be read leaves the record. The log lines go to `lines`,
  // for after the new file has taken the name.
  static Status lay_down(Db& fresh, const SharedDbPlace& place, const CarryStart& start,
                         const std::optional<std::string>& aside, const std::string& read_at, int64_t now,
                         const std::vector<CarriedFrom>& handed, std::vector<std::string>& lines);

  // The carrying that `db`'s record lists, taken up again: none when there is
  // nothing to carry. A record written by the version that carried newest
  // first goes on with the keys it had not reached, its sums laid down now.
  // A file's first take-up in this process with rows carried already has a
  // log line. The files set aside are reached through `place`'s folder.
  static std::unique_ptr<Carrying> take_up(Db& db, const SharedDbPlace& place, const CarryStart& start);
  ~Carrying();
  Carrying(const Carrying&) = delete;
  Carrying& operator=(const Carrying&) = delete;

  // One batch into `db` (the file take_up had, or a copy of it) once the rest
  // after the last one is over; false once every file is carried. A batch
  // that fails is tried again after kCarryRetry, with a log line when the
  // reason changes.
  bool step(Db& db);
  // How long until the next batch may begin.
  std::chrono::milliseconds rest() const;

  // The record as last committed, to hand on to a file taking this one's place.
  std::vector<CarriedFrom> under_way() const;

  // For a test that holds the carrying where it needs it: asked after each
  // row a batch between passes wrote, with how many it wrote, whether the
  // batch goes on.
  static void set_batch_hook(std::function<bool(int64_t rows)> go_on);

  struct Source;
  struct TableState;

 private:
  Carrying(const SharedDbPlace& place, const CarryStart& start);
  bool open_sources(Db& db);
  bool open_reader(Source& source, TableState& t);
  Result<bool> batch(Db& db, bool at_once);
  Status write(Db& db, TableState& t, const ReadRow& row, bool& carried, bool& there);
  Status lay_down_sums(Db& db, const std::optional<std::string>& aside = std::nullopt);
  Status prepare_writes(Db& db, TableState& t);
  Result<int64_t> spare_id(Db& db);
  void say(const std::string& line);
  void say_once(const std::string& line);

  SharedDbPlace place_;
  std::vector<std::string>* lines_ = nullptr;
  CarryStart start_;
  // Files set aside that are read under another name for now.
  std::map<std::string, std::string> read_at_;
  std::vector<std::unique_ptr<Source>> sources_;
  // The mark's carried_below, and the next spare id to try.
  std::optional<int64_t> carried_below_;
  int64_t next_spare_ = 0;
  sqlite3* prepared_on_ = nullptr;
  std::chrono::steady_clock::time_point next_{};
  std::string last_problem_;
};

}  // namespace brolt
