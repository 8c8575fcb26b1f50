// How the loop's start looks for damage in usage.db without reading a page
// twice: the open reads the pages every statement on usage_events passes
// through, the first cycle sum reads the cycle's rows, and what the sum left
// is read after it. A damaged page met on the way counts as seen on the
// connection (Db::damaged), and the loop sets the file aside. Each of the
// two reads for the connection's check_bound() at most (kDamageCheckBound):
// one that runs out, or that the service's stop cuts short, finds nothing
// (`ran_out` then says so), and the file is taken as one too large to read
// whole: its damage shows at the first statement that meets it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/sqlite.h"

namespace brolt {

// At the open: the schema, the first and last rows of usage_events and the
// first entry of each of its indexes (their roots, which every statement on
// them reads first).
std::optional<std::string> find_damage_at_open(Db& db, bool* ran_out = nullptr);

// After the first cycle sum read the rows recorded from `summed_from` on,
// through the time index: on a file Db::find_damage reads whole, the rest of
// it, which is every other table of ours with its indexes (PRAGMA quick_check), the
// rows before `summed_from` through the same index, and the two indexes no
// sum reads. Without a sum, Db::find_damage. A larger file gets nothing
// more: its damage shows at the first statement that meets it.
std::optional<std::string> find_damage_beside_sum(Db& db, std::optional<int64_t> summed_from, bool* ran_out = nullptr);

// Logs that a check of the start ran out of its time (nothing once the
// service is stopping: the stop cut it short).
void log_unfinished_check(const Db& db);

}  // namespace brolt
