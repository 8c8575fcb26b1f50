// A new usage.db in the place of one that cannot serve (damaged, not a
// file, or not the data group's to read): built whole at a name of its own,
// then exchanged with it, so usage.db's name never names a file short of its
// tables, its counters or the sums of the rows still to carry, and never
// names nothing. Every step goes through the walked folder's descriptor.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/shared_db.h"
#include "service/usage_db_salvage.h"

namespace brolt {

struct FreshDbCase {
  std::string reason;  // why the entry at the name cannot serve, for the log line
  // Whether what it holds of ours is carried: not for a link, a FIFO, or a
  // file the data group could not read.
  bool read = true;
  // The record of a carrying into it that was under way, as committed: its
  // files are carried on into the new one.
  std::vector<CarriedFrom> handed;
  CarryStart start;
};

// While nothing in this process has the database open: the new file is made
// at a fresh name (usage_db_copy.h's fresh_name, a leftover of which the
// next start removes) and held with an exclusive lock, laid down from our
// own definitions with what is carried at once and the sums of what is
// carried later (Carrying::lay_down), and synced; then it takes the name,
// the entry there going to the first dated name free for it and its
// companions (`usage.db.corrupt-<UTC>`, then `-1`, ...), and the entry's
// companions (-wal, -shm, -journal) follow it there. With a log line. The
// name the entry went to; none when it could not be moved and was removed.
// On an error (no room, an interrupt) the entry stays at the name as it was.
Result<std::optional<std::string>> replace_with_fresh_db(const SharedDbPlace& place, const FreshDbCase& why,
                                                         Clock& clock);

// The steps of the new file taking the name, for a test that ends the
// process at one: the new file made, laid down whole and synced, at the
// dated name, exchanged with the entry at the name, the entry's companions
// gone after it.
enum class FreshDbStep { Building, Built, Claimed, Exchanged, CompanionsMoved };
void set_fresh_db_step_hook(std::function<void(FreshDbStep)> hook);

}  // namespace brolt
