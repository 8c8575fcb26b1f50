/*
 * Gathers sent and received bytes per process name in memory and writes them to usage_events, one
 * row per name and flush. The delta map and the name cache each guard their entries with a mutex
 * of their own. flush_usage_deltas takes neither lock: it works on a map the caller holds, such as
 * one take() has moved out, and empties it only after the commit. After a failure that map is
 * still whole, so put_back() can merge it into the live counts.
 */
#include "service/usage_deltas.h"

#include <limits>

#include <fmt/format.h>

#include "common/service_log.h"

namespace brolt {

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Unsigned addition wraps, so a sum below a means overflow: the largest value plus 2 gives 1,
  // and the largest value is returned.
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

void UsageDeltaMap::add(const std::string& name, TrafficDirection direction, uint64_t bytes) {
  std::lock_guard lock(mu_);
  ByteCounts& counts = entries_[name];
  // Any other direction counts nothing, yet the name now has an entry, so empty() turns false; the
  // flush skips such zero rows.
  if (direction == TrafficDirection::Send)
    counts.sent = saturating_add(counts.sent, bytes);
  else if (direction == TrafficDirection::Receive)
    counts.received = saturating_add(counts.received, bytes);
}

bool UsageDeltaMap::empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

UsageDeltas UsageDeltaMap::snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

UsageDeltas UsageDeltaMap::take() {
  std::lock_guard lock(mu_);
  // Swapped under one lock, so bytes added meanwhile land either in the taken map or in the new
  // one, never in both.
  return std::exchange(entries_, {});
}

void UsageDeltaMap::put_back(const UsageDeltas& entries) {
  std::lock_guard lock(mu_);
  for (const auto& [name, counts] : entries) {
    // Added, not assigned: the same name may have counted new traffic since take().
    ByteCounts& live = entries_[name];
    live.sent = saturating_add(live.sent, counts.sent);
    live.received = saturating_add(live.received, counts.received);
  }
}

std::string PidNameCache::name_for(uint32_t pid, std::optional<uint64_t> start_time, const std::string& image_name) {
  std::lock_guard lock(mu_);
  if (!start_time && pid != 0 && pid != 4) start_time = info_.start_time(pid);

  auto it = entries_.find(pid);
  if (it != entries_.end()) {
    // Same process as before, or the process is gone and nothing newer is
    // known: the name we have is the best one.
    if (!start_time || it->second.start_time == start_time) return it->second.name;
  }

  std::string name;
  if (pid == 4) {
    name = "System";
  } else if (pid == 0) {
    name = "System Idle Process";
  } else if (!image_name.empty()) {
    name = image_name;
  } else if (auto path = start_time ? info_.image_path(pid) : std::nullopt; path && !path->empty()) {
    name = image_file_name(*path);
  } else {
    name = fmt::format("PID:{}", pid);
  }
  entries_[pid] = Entry{start_time, name};
  return name;
}

size_t PidNameCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<int64_t> flush_usage_deltas(Db& db, UsageDeltas& deltas, int64_t now_unix) {
  if (deltas.empty()) return 0;

  if (auto st = db.exec("BEGIN DEFERRED"); !st) return fail(fmt::format("Failed to begin tx: {}", st.error()));
  auto rollback = [&] { (void)db.exec("ROLLBACK"); };

  // Prepared once per connection and reused by every flush.
  auto insert = db.prepare_cached(
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at)\n"
      "                 VALUES (?1, ?2, ?3, ?4);");
  if (!insert) {
    rollback();
    return fail(fmt::format("Failed to prepare insert: {}", insert.error()));
  }

  // A count past what SQLite can store would fail this flush and, once put
  // back, every later one: store the largest value instead.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto storable = [&](const std::string& name, uint64_t v) -> int64_t {
    if (v <= kMax) return static_cast<int64_t>(v);
    append_service_log(fmt::format("Byte count {} of {} exceeds the storable range; stored as {}", v, name, kMax));
    return static_cast<int64_t>(kMax);
  };

  int64_t rows = 0;
  for (const auto& [name, counts] : deltas) {
    // Skipped entries are not in the returned count, which can therefore be 0 for a map that was
    // not empty.
    if (counts.sent == 0 && counts.received == 0) continue;
    Stmt& row = **insert;
    row.reset();
    row.bind_all(name, storable(name, counts.sent), storable(name, counts.received), now_unix);
    if (auto st = row.run(); !st) {
      row.reset();  // a kept statement must not hold the transaction open
      rollback();
      return fail(fmt::format("Insert failed for {}: {}", name, st.error()));
    }
    ++rows;
  }

  if (auto st = db.exec("COMMIT"); !st) {
    // A failed COMMIT may leave the transaction open, as when the database is busy, or SQLite may
    // have ended it already; only an open one needs the rollback.
    if (!sqlite3_get_autocommit(db.raw())) rollback();
    return fail(fmt::format("Commit failed: {}", st.error()));
  }
  deltas.clear();
  append_service_log(fmt::format("Flushed {} process network usage records to usage.db", rows));
  return rows;
}

}  // namespace brolt
