#include "service/usage_db_recheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/usage_schema.h"

namespace brolt {
namespace {

constexpr std::string_view kTablePrefix = "table:";
constexpr const char* kWhole = "whole";

// Each index of usage_events read through on its own: every entry's key,
// no row of the table.
constexpr const char* kIndexReads[] = {
    "SELECT COUNT(*) FROM usage_events INDEXED BY idx_usage_events_recorded_at WHERE recorded_at IS NOT NULL;",
    "SELECT COUNT(*) FROM usage_events INDEXED BY idx_usage_events_process WHERE process_name IS NOT NULL;",
    "SELECT COUNT(*) FROM usage_events INDEXED BY idx_usage_events_rec_proc WHERE recorded_at IS NOT NULL;",
};

}  // namespace

DamageMark take_damage_mark(const SharedDbPlace& place) {
  const std::string name = place.with(kDamageMarkSuffix);
  struct stat st {};
  if (::fstatat(place.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (::unlinkat(place.fd(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return {.present = true};
  const int err = errno;
  if (err == ENOENT) return {.present = true};  // gone meanwhile
  return {.present = true,
          .left = fmt::format("{} cannot be removed: {}", place.shown_with(kDamageMarkSuffix).string(),
                              std::strerror(err))};
}

void UsageDbRecheck::settle(MonoTime now) {
  if (marked_under_way_ && checks_.empty()) {
    marked_under_way_ = false;
    marked_ended_ = now;
  }
}

void UsageDbRecheck::mark_met(MonoTime now) {
  settle(now);
  if (!under_way()) mark_waiting_ = true;
}

bool UsageDbRecheck::marked_due(MonoTime now) {
  settle(now);
  return mark_waiting_ && !under_way() && (!marked_ended_ || now - *marked_ended_ >= kMarkedRoundGap);
}

void UsageDbRecheck::begin(Db& db, MonoTime now, bool marked) {
  settle(now);
  next_ = now + kUsageRecheckEvery;
  checks_.clear();
  at_ = 0;
  // Any round reads what a waiting mark asked for.
  mark_waiting_ = false;
  marked_under_way_ = marked;
  // Pages this connection read before, and has not written since, would be
  // read from its cache: the file may have gone bad under them.
  if (db) sqlite3_db_release_memory(db.raw());
  const auto size = db.file_size();
  if (size && *size <= kWholeCheckMaxBytes) {
    checks_.emplace_back(kWhole);
    return;
  }
  for (const char* sql : kIndexReads) checks_.emplace_back(sql);
  if (auto st = db.prepare(usage_db_tables_query("usage_events"))) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;  // a failure is noted on db, and the round ends at the first check
      checks_.push_back(std::string(kTablePrefix) + st->col_text(0));
    }
  }
}

bool UsageDbRecheck::step(Db& db) {
  if (at_ >= checks_.size() || db.damaged()) {
    checks_.clear();
    at_ = 0;
    return false;
  }
  const std::string& check = checks_[at_++];
  if (check == kWhole) {
    (void)db.find_damage_anywhere();
  } else if (check.starts_with(kTablePrefix)) {
    (void)db.find_damage_in(std::string_view(check).substr(kTablePrefix.size()));
  } else if (auto st = db.prepare(check)) {
    (void)st->run();  // only damage met on the way counts
  }
  return true;
}

}  // namespace brolt
