// What retention deleted of usage_events, as every reader counts it in a
// period: the service's quota sums and the desktop's figures take the same
// rule, so the two programs never disagree on what a deletion left of one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/result.h"
#include "common/sqlite.h"

namespace brolt {

struct PrunedBytes {
  uint64_t sent = 0;
  uint64_t received = 0;
  bool operator==(const PrunedBytes&) const = default;
};

// What retention deleted of the rows recorded at or after `start`, per
// program (the usage_retention tables). The days after the one `start`
// falls on count whole; on that day each deleted hour counts whole while a
// row of it lies at or after `start`. So a period never reads less than was
// measured inside it, and at most the use of the hour its start cuts more.
// What a version that kept days only deleted on that day (what its day row
// holds beyond its hours) counts whole while a row of it lies inside, as it
// always did; what the oldest versions kept in pruned_usage alone counts in
// no period. Without the tables (nothing deleted, an older file), nothing. A
// name that is no text or a time that is no integer is no period's;
// negative bytes count as 0, and sums stop at the largest value.
Result<std::map<std::string, PrunedBytes>> pruned_usage_since(Db& db, int64_t start);

// The same, all programs' bytes sent plus received.
Result<uint64_t> pruned_bytes_since(Db& db, int64_t start);

}  // namespace brolt
