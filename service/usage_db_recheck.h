// The loop's reads again, at regular times, of every page of usage.db the
// desktop reads. The desktop only reads: damage its reads meet, and the
// loop's do not (a page gone bad after the loop's start read it, a table only
// the desktop reads), fails the desktop's command with the reason, and
// reaches the loop here, which sets the file aside as for damage found at
// the start.
//
// Every kUsageRecheckEvery the loop builds its usage sums anew (every row of
// usage_events read again in bounded steps, with the checks of the roll-up)
// and steps through the rest of the file: on a file the start's whole check
// reads (kWholeCheckMaxBytes), that check; on a larger one each index of
// usage_events read through, and each other table with its indexes checked
// (PRAGMA quick_check of the table), one at each step. So damage anywhere in
// the file is found at most kUsageRecheckEvery plus one such round after it
// appeared, whoever met it first.
//
// Sooner when a reader outside the loop tells it: such a reader leaves a
// mark beside the file when it meets damage (leave_damage_mark), and the
// loop, looking for the mark at each pass, starts the same round at once,
// at most once per kMarkedRoundGap.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

inline constexpr std::chrono::hours kUsageRecheckEvery{1};

// How long after the end of a round a mark started the next mark may start
// one: a member who plants the mark at every pass costs one round per this
// gap at most, and the loop's sums stay built in between.
inline constexpr std::chrono::seconds kMarkedRoundGap{60};

// What the loop found at the mark's name, looked at by fstatat through
// `place`'s walked folder (never followed nor opened) and removed, an empty
// folder too. `left`: why an entry stayed (a folder with entries, a file
// the loop may not remove); it then counts as a mark at every look.
struct DamageMark {
  bool present = false;
  std::string left;
};
DamageMark take_damage_mark(const SharedDbPlace& place);

class UsageDbRecheck {
 public:
  // The round of the file the loop has just taken up (its start's checks,
  // its sums' first build): the next one is due kUsageRecheckEvery later.
  // A mark met for the file before counts for nothing on this one.
  void restart(MonoTime now) {
    next_ = now + kUsageRecheckEvery;
    checks_.clear();
    at_ = 0;
    mark_waiting_ = false;
  }
  // True once a round is due: the caller builds its usage sums anew and then
  // calls step() until it answers false.
  bool due(MonoTime now) const { return next_ && now >= *next_ && checks_.empty(); }
  // A reader's mark met at `now`: a round is asked for, unless one is under
  // way (it reads the file already).
  void mark_met(MonoTime now);
  // True once a round a mark asked for may begin: none under way, and
  // kMarkedRoundGap passed since the end of the last one a mark began.
  bool marked_due(MonoTime now);
  // Lists the round's checks of `db` (the next round due kUsageRecheckEvery
  // from `now`); `marked`: a mark asked for it. The connection's cached
  // pages go first, so the round reads the file as it is now.
  void begin(Db& db, MonoTime now, bool marked = false);
  // One check: true while more are left. What it finds is noted on `db`
  // (Db::damaged()); a busy file is no finding.
  bool step(Db& db);
  // Whether a round's checks are listed and not all done yet.
  bool under_way() const { return !checks_.empty(); }
  // Whether a mark began the round under way (or the one whose last step
  // just answered false).
  bool marked() const { return marked_under_way_; }

 private:
  // Notes the end of a round a mark began.
  void settle(MonoTime now);
  std::optional<MonoTime> next_;
  std::vector<std::string> checks_;  // statements, or a table's name after "table:"
  size_t at_ = 0;
  bool mark_waiting_ = false;
  bool marked_under_way_ = false;
  std::optional<MonoTime> marked_ended_;
};

}  // namespace brolt
