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
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sqlite.h"

namespace brolt {

inline constexpr std::chrono::hours kUsageRecheckEvery{1};

class UsageDbRecheck {
 public:
  // The round of the file the loop has just taken up (its start's checks,
  // its sums' first build): the next one is due kUsageRecheckEvery later.
  void restart(MonoTime now) {
    next_ = now + kUsageRecheckEvery;
    checks_.clear();
    at_ = 0;
  }
  // True once a round is due: the caller builds its usage sums anew and then
  // calls step() until it answers false.
  bool due(MonoTime now) const { return next_ && now >= *next_ && checks_.empty(); }
  // Lists the round's checks of `db` (the next round due kUsageRecheckEvery
  // from `now`).
  void begin(Db& db, MonoTime now);
  // One check: true while more are left. What it finds is noted on `db`
  // (Db::damaged()); a busy file is no finding.
  bool step(Db& db);

 private:
  std::optional<MonoTime> next_;
  std::vector<std::string> checks_;  // statements, or a table's name after "table:"
  size_t at_ = 0;
};

}  // namespace brolt
