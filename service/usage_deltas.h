// The road from traffic events to usage_events rows: a per-name byte map the
// capture thread adds to, a cache of process names, and the flush that
// writes the map in one transaction.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/sqlite.h"
#include "platform/process_info.h"
#include "platform/traffic_capture.h"

namespace brolt {

struct ByteCounts {
  uint64_t sent = 0;
  uint64_t received = 0;
  bool operator==(const ByteCounts&) const = default;
};

using UsageDeltas = std::unordered_map<std::string, ByteCounts>;

// Counters never wrap: a sum that would pass the largest value stays there.
uint64_t saturating_add(uint64_t a, uint64_t b);

// Bytes counted since the last flush, per process name. Shared by the
// capture thread (adds), the loop (drains, puts back) and the outage cycle
// (reads); each call holds the lock only for its own copy in or out.
class UsageDeltaMap {
 public:
  // Creates the entry even when nothing is added (no direction).
  void add(const std::string& name, TrafficDirection direction, uint64_t bytes);
  bool empty() const;
  UsageDeltas snapshot() const;
  // Takes every entry out, leaving the map empty.
  UsageDeltas take();
  // Merges entries back after a failed write.
  void put_back(const UsageDeltas& entries);

 private:
  mutable std::mutex mu_;
  UsageDeltas entries_;
};

// Process names by id, checked against the process's start time so that an
// id the system hands to another program later gets that program's name.
// One entry per id: a newer process replaces the older one's entry.
class PidNameCache {
 public:
  explicit PidNameCache(ProcessInfo& info = system_process_info()) : info_(info) {}

  // The name of process `pid`. `start_time` and `image_name` are what the
  // capture knew of it (either may be missing); without a start time the
  // system is asked. Never fails: "PID:<n>" when no name can be had.
  std::string name_for(uint32_t pid, std::optional<uint64_t> start_time = std::nullopt,
                       const std::string& image_name = {});
  size_t size() const;

 private:
  struct Entry {
    std::optional<uint64_t> start_time;
    std::string name;
  };
  mutable std::mutex mu_;
  ProcessInfo& info_;
  std::unordered_map<uint32_t, Entry> entries_;
};

// The cache's answer for `pid` (see PidNameCache::name_for).
inline std::string process_name_for_pid(PidNameCache& cache, uint32_t pid,
                                        std::optional<uint64_t> start_time = std::nullopt,
                                        const std::string& image_name = {}) {
  return cache.name_for(pid, start_time, image_name);
}

// Writes one row per entry with any bytes, all with recorded_at = `now_unix`,
// in one transaction. Returns the number of rows. On success `deltas` is
// emptied; on failure nothing is stored and `deltas` is left whole, so the
// caller can put it back. An empty map writes and logs nothing.
Result<int64_t> flush_usage_deltas(Db& db, UsageDeltas& deltas, int64_t now_unix);

}  // namespace brolt
