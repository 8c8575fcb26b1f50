// One usage.db larger than every size limit of the checks
// (kWholeCheckMaxBytes), made once per build tree and kept beside the test
// programs: a test copies it and damages its copy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "common/sqlite.h"

namespace brolt::test {

struct BigUsageDb {
  fs::path file;           // the kept file: never written, copied
  int64_t now = 0;         // its last row's time; the programs run at it
  int64_t first_at = 0;    // its first row's time, 180 days before
  int64_t rows = 0;        // ids 1 to rows, about two minutes apart, oldest first
  unsigned reset_day = 1;  // the billing cycle day its tests set
};

// The file, made on the first call in any test program of this build (the
// others wait for it).
const BigUsageDb& big_usage_db();

// A copy of it at `to`, the folder made when missing.
void copy_big_usage_db(const fs::path& to);

// Damage as disks leave a leaf of usage_events, in a file nothing holds open.
struct UsageDamage {
  const char* name;
  // Damages the leaf at that fraction of the table's leaves in id order;
  // the ids it leaves no read of.
  std::function<std::vector<int64_t>(const fs::path& file, double leaf)> apply;
};
// Random bytes under the leaf's header that read as the end of the rows (no
// error), a zeroed leaf, a torn write (another leaf's sectors after the
// first).
const std::vector<UsageDamage>& usage_damages();

// Where in the big file: a leaf of rows months old, one in the live cycle.
struct DamagePlace {
  const char* name;
  double leaf;
};
inline constexpr DamagePlace kDamagePlaces[] = {{"among rows months old", 0.05}, {"in the live cycle", 0.97}};

// Sums over the rows of a whole file but `lost`: what the service's loop
// counts once it has set the damaged copy aside.
class UsageTruth {
 public:
  UsageTruth(const fs::path& whole, const std::vector<int64_t>& lost);
  // Bytes sent and received of the rows recorded from `start` on.
  uint64_t since(int64_t start);
  // The same per UTC day ("YYYY-MM-DD"), oldest first.
  std::vector<std::pair<std::string, uint64_t>> days_since(int64_t start);

 private:
  Db db_;
  std::string kept_;
};

}  // namespace brolt::test
