// What a usage.db set aside as damaged still holds, carried into the new one
// that took its place, so the cycle's figures and all time read what was
// used, not nothing. The file set aside is read through SQLite alone,
// read-only, through the walked folder's descriptor, for our own tables
// only (usage_tables.h), around its damaged pages (readable_rows.h); none of
// its stored text runs.
//
// The small tables every figure, retention pass and alert reads go at once;
// the rows go newest first in short batches between the loop's passes (the
// live and the previous billing cycle of every table first), each batch a
// write transaction of its own, then a rest, so the desktop's writes wait for
// none long. How far each table got is written in the same transaction as
// its rows (carried_from): a stop at any moment resumes at the next start,
// losing no row and carrying none twice. Until the rows are in, the loop's
// figures count what is not carried yet, summed once from the file set aside.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

// A batch writes for about this long, then rests this long: longer than the
// longest pause of SQLite's busy wait, so a writer waiting on the batch (the
// desktop) goes before the next one.
inline constexpr std::chrono::milliseconds kCarryBatchTime{100};
inline constexpr std::chrono::milliseconds kCarryRest{150};
// After a batch that failed (no room on the disk, a lock held past the busy
// timeout, a file set aside that is busy), the next try.
inline constexpr std::chrono::seconds kCarryRetry{10};

struct ReadRow;

// The loop's figures while rows are carried read nothing older than this:
// the live and the previous cycle lie within it.
inline constexpr int64_t kCarryFiguresSpan = 64 * 86400;

// One row of carried_from.
struct CarriedFrom {
  std::string source;      // usage.db.corrupt-<UTC time>
  std::string table_name;  // empty: the file's own row
  int64_t set_aside_at = 0;
  std::optional<int64_t> last_id;  // the last key carried or passed over
  std::optional<std::string> last_name;
  bool done = false;
  int64_t carried = 0;
  int64_t unreadable = 0;
  bool operator==(const CarriedFrom&) const = default;
};

// Notes in `fresh` that `aside`, set aside at `now`, is to be carried into it.
Status record_set_aside(Db& fresh, const std::string& aside, int64_t now);

struct CarryStart {
  int64_t cycles_from = 0;   // the previous billing cycle's start: the rows from then on go first
  int64_t figures_from = 0;  // rows before this count in no figure the loop reads while carrying
  // Moments inside a minute that the loop's figures start at (an amount
  // entered with the plan): the rows not carried yet are summed to the
  // second around them, by the minute elsewhere.
  std::vector<int64_t> exact_from;
  std::chrono::milliseconds batch_time = kCarryBatchTime;
  std::chrono::milliseconds rest = kCarryRest;
};

class Carrying {
 public:
  // The carrying that `db`'s record lists, begun or taken up again, with what
  // `handed` says (the record of a file set aside since, as committed): the
  // small tables at once and the sums of what is not carried yet, read now;
  // each file's first take-up and its last batch have a log line. None when
  // there is nothing to carry. The files set aside are reached through
  // `place`'s folder.
  static std::unique_ptr<Carrying> take_up(Db& db, const SharedDbPlace& place, const CarryStart& start,
                                           const std::vector<CarriedFrom>& handed = {});
  ~Carrying();
  Carrying(const Carrying&) = delete;
  Carrying& operator=(const Carrying&) = delete;

  // One batch into `db` (the file take_up had) once the rest after the last
  // one is over; false once every file is carried. A batch that fails is
  // tried again after kCarryRetry, with a log line when the reason changes.
  bool step(Db& db);
  // How long until the next batch may begin.
  std::chrono::milliseconds rest() const;

  // What the usage rows not carried yet used from `start` on (recorded
  // before CarryStart::figures_from: nothing).
  uint64_t not_yet_carried_since(int64_t start) const;
  // The record as last committed, to hand on to a file taking this one's place.
  std::vector<CarriedFrom> under_way() const;

  struct Source;
  struct TableState;

 private:
  Carrying(const SharedDbPlace& place, const CarryStart& start);
  bool open_sources(Db& db);
  bool open_reader(Source& source, TableState& t);
  Result<bool> batch(Db& db, bool at_once);
  Status write(Db& db, TableState& t, const ReadRow& row, bool& carried);
  void finish_sources(Db& db);
  void add_not_carried(int64_t at, int64_t bytes);
  void say_once(const std::string& line);

  SharedDbPlace place_;
  CarryStart start_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::map<int64_t, int64_t> minutes_;  // by minute: bytes not carried yet
  std::map<int64_t, int64_t> seconds_;  // the same to the second, in the minutes asked for
  std::set<int64_t> exact_minutes_;
  std::chrono::steady_clock::time_point next_{};
  std::string last_problem_;
};

}  // namespace brolt
