// What a usage.db set aside as damaged still holds, carried into the new
// one that took its place: the cycle's figures and all time then read what
// was used, not nothing. Read through SQLite alone, read-only, through the
// walked folder's descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/shared_db.h"
#include "common/sqlite.h"

namespace brolt {

// How long carrying may hold up the loop. The newest rows go first, so a
// huge file cut short keeps the live and the previous cycle.
inline constexpr std::chrono::seconds kCarryTimeLimit{60};

struct CarriedRows {
  int64_t carried = 0;
  // Rows the file's indexes know of that did not reach the new file: on a
  // damaged page (or, when both are damaged, at least these).
  int64_t unreadable = 0;
  bool cut_short = false;              // the time limit ended it
  std::optional<std::string> problem;  // why it stopped before the end
};

// Every table of the file `aside` (opened read-only through its place) is
// read into `fresh`, created there when missing: a table with row ids from
// the highest id down, around pages that cannot be read (a failing range is
// narrowed down by its ids); one without row ids from both ends of its key.
// usage_events and the tables holding what retention took of it go first.
// Rows keep their ids; one `fresh` already holds is left as it is. Written
// in short transactions, so another program's write waits for none long.
CarriedRows carry_readable_rows(const SharedDbPlace& aside, Db& fresh,
                                std::chrono::steady_clock::duration limit = kCarryTimeLimit);

// carry_readable_rows from the place's `aside` name, with its log line.
void carry_set_aside_rows(const SharedDbPlace& place, const std::string& aside, Db& fresh);

}  // namespace brolt
