// The usage roll-up's file between runs, in the per-user folder: which
// database it belongs to (the file's device, inode and birth time), the
// file's mark it read (usage_counting.h), the last row it read and its sums.
// A file that is damaged, of another database or of an older format is not
// used; one whose epoch or last row the table no longer holds as read starts
// the roll-up over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "common/usage_rollup.h"

namespace brolt {

struct DbIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birth_sec = 0;  // 0 where the file system keeps no birth time
  uint32_t birth_nsec = 0;
  bool operator==(const DbIdentity&) const = default;
};

// The identity of the file at `path`, without following a link.
std::optional<DbIdentity> file_identity(const fs::path& path);

std::string encode_usage_rollup(const DbIdentity& identity, const UsageRollup& rollup);

// Restores `into` from `bytes` when they are whole and belong to `identity`.
bool decode_usage_rollup(std::string_view bytes, const DbIdentity& identity, UsageRollup& into);

// The largest cache file read back.
inline constexpr size_t kUsageRollupCacheLimit = 128u << 20;

}  // namespace brolt
