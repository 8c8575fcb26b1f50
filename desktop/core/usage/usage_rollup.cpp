#include "desktop/core/usage/usage_rollup.h"

#include <unistd.h>

#include <algorithm>

#include "common/byte_units.h"
#include "common/files.h"
#include "common/shared_db.h"
#include "desktop/core/usage/start_maintenance.h"
#include "desktop/core/usage/usage_clock.h"
#include "desktop/core/usage/usage_db_access.h"

namespace brolt {
namespace {

constexpr int64_t kDay = 86400;
// While rows come in, the cache is written at most this often, or at once
// after a long read.
constexpr auto kSaveEvery = std::chrono::minutes(5);
constexpr int64_t kSaveAfterRows = 100'000;

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t plus(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }

}  // namespace

SharedUsageRollup::~SharedUsageRollup() {
  // A build on another thread ends after its step under way.
  stop_.store(true);
  wait_for_build();
}

void SharedUsageRollup::clear() {
  std::lock_guard lock(mu_);
  rollup_.clear();
  identity_.reset();
  ready_ = false;
}

void SharedUsageRollup::load_cache(const DbIdentity& identity) {
  fs::path path = cache_path();
  if (path.empty()) return;
  // Only a file of this user's own is taken.
  auto bytes = read_shared_file(path, kUsageRollupCacheLimit, ::getuid());
  if (!bytes) return;
  UsageRollup loaded;
  if (!decode_usage_rollup(*bytes, identity, loaded)) return;
  rollup_ = std::move(loaded);
  identity_ = identity;
}

Result<bool> SharedUsageRollup::refresh(Db& db, const DbIdentity& identity, int64_t max_rows) {
  std::lock_guard lock(mu_);
  if (identity_ && !(*identity_ == identity)) {  // another file at the path
    rollup_.clear();
    ready_ = false;
  }
  if (rollup_.mark().high_id == 0 && cache_tried_for_ != identity) {
    cache_tried_for_ = identity;
    load_cache(identity);
  }
  auto changes = UsageRollup::read_changes(db, rollup_.mark(), UsageRollup::Detail::PerProcess, max_rows);
  if (!changes) return fail(changes.error());
  const int64_t rows = changes->rows_read;
  const bool whole = changes->complete;
  // Once a build (or a cache) first reaches the last row, it holds as many
  // rows as the table; what is read after that is checked row by row.
  const bool built = whole && !ready_;
  rollup_.apply(std::move(*changes));
  identity_ = identity;
  if (built)
    if (auto every = UsageRollup::check_every_row(db, rollup_.mark(), rollup_.row_count()); !every) {
      ready_ = false;  // and checked again at the next call
      return fail(every.error());
    }
  ready_ = whole;
  last_rows_read_.store(rows);
  rows_since_save_ += rows;
  // A roll-up part-way through its build is not worth keeping.
  if (whole) save_if_due();
  return whole;
}

void SharedUsageRollup::save_if_due() {
  if (rows_since_save_ == 0) return;
  fs::path path = cache_path();
  if (path.empty()) return;
  auto now = std::chrono::steady_clock::now();
  if (rows_since_save_ < kSaveAfterRows && now - last_save_ < kSaveEvery) return;
  if (!identity_ || !ready_) return;
  const std::string bytes = encode_usage_rollup(*identity_, rollup_);
  std::error_code ec;
  if (fs::create_directories(path.parent_path(), ec)) fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  // Sums of the user's traffic: for the user alone.
  if (write_file_atomic(path, bytes, 0600)) {
    rows_since_save_ = 0;
    last_save_ = now;
  }
}

void SharedUsageRollup::save() {
  std::lock_guard lock(mu_);
  if (rows_since_save_ == 0) rows_since_save_ = 1;  // written even when nothing came since
  last_save_ = {};
  save_if_due();
}

Result<ProfileUsage> SharedUsageRollup::since(Db& db, int64_t start) {
  std::lock_guard lock(mu_);
  UsageRollup::Remainder rest;
  ByteSums sum = rollup_.sums_since(start, &rest);
  auto part = UsageRollup::read_sums(db, rest);
  if (!part) return fail(part.error());
  auto more = uncarried_since(db, start);
  if (!more) return fail(more.error());
  return ProfileUsage{add_saturating(non_negative(plus(sum.sent, part->sent)), more->sent),
                      add_saturating(non_negative(plus(sum.received, part->received)), more->received)};
}

Result<uint64_t> SharedUsageRollup::lifetime(Db& db) {
  std::lock_guard lock(mu_);
  auto more = uncarried_since(db, std::nullopt);
  if (!more) return fail(more.error());
  return add_saturating(non_negative(rollup_.lifetime()), more->total());
}

int64_t SharedUsageRollup::row_count() const {
  std::lock_guard lock(mu_);
  return rollup_.row_count();
}

Result<std::vector<ProcessUsage>> SharedUsageRollup::top_since(Db& db, int64_t start, size_t limit) {
  std::lock_guard lock(mu_);
  UsageRollup::Remainder rest;
  std::unordered_map<std::string, ByteSums> by_name = rollup_.processes_since(start, &rest);
  auto part = UsageRollup::read_processes(db, rest);
  if (!part) return fail(part.error());
  for (const auto& [name, s] : *part) {
    ByteSums& t = by_name[name];
    t.sent = plus(t.sent, s.sent);
    t.received = plus(t.received, s.received);
  }
  std::vector<ProcessUsage> out;
  out.reserve(by_name.size());
  std::unordered_map<std::string, size_t> at;
  for (const auto& [name, s] : by_name) {
    at.emplace(name, out.size());
    out.push_back(
        ProcessUsage{name, non_negative(s.sent), non_negative(s.received), non_negative(plus(s.sent, s.received)), 0});
  }
  auto more = uncarried_programs_since(db, start);
  if (!more) return fail(more.error());
  for (const auto& [name, b] : *more) {
    auto [it, added] = at.emplace(name, out.size());
    if (added) out.push_back(ProcessUsage{name, 0, 0, 0, 0});
    ProcessUsage& p = out[it->second];
    p.bytes_sent = add_saturating(p.bytes_sent, b.sent);
    p.bytes_received = add_saturating(p.bytes_received, b.received);
    p.total_bytes = add_saturating(p.total_bytes, b.total());
  }
  auto larger = [](const ProcessUsage& a, const ProcessUsage& b) {
    if (a.total_bytes != b.total_bytes) return a.total_bytes > b.total_bytes;
    return a.process_name < b.process_name;
  };
  if (out.size() > limit) {
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit), out.end(), larger);
    out.resize(limit);
  } else {
    std::sort(out.begin(), out.end(), larger);
  }
  return out;
}

Result<std::vector<DailyUsage>> SharedUsageRollup::daily_since(Db& db, int64_t since) {
  std::lock_guard lock(mu_);
  UsageRollup::Remainder rest;
  std::map<int64_t, int64_t> days = rollup_.days_since(since, &rest);
  auto part = UsageRollup::read_count_and_bytes(db, rest);
  if (!part) return fail("Failed to query daily rollup: " + part.error());
  if (part->first > 0) {
    int64_t& d = days[floor_div(since, kDay)];
    d = plus(d, part->second);
  }
  auto more = uncarried_days_since(db, since);
  if (!more) return fail("Failed to query daily rollup: " + more.error());
  std::map<int64_t, uint64_t> counted = std::move(*more);
  for (const auto& [day, total] : days) counted[day] = add_saturating(counted[day], non_negative(total));
  return daily_usage_list(counted);
}

SharedUsageRollup& shared_usage_rollup() {
  static SharedUsageRollup rollup([] { return usage_rollup_cache_path(); });
  return rollup;
}

namespace {

// The usage file's identity once the start-up upkeep is done (the commands
// wait for it), or the error when no file is there.
Result<DbIdentity> settled_identity() {
  wait_for_start_maintenance();
  auto identity = file_identity(usage_db_path());
  if (!identity) return fail("Database file not found at " + usage_db_path().string());
  return *identity;
}

// Brings `rollup`, held by the caller, up to date on `db` in a read snapshot
// the caller took while holding it, reading at most `max_rows` rows (0:
// all): whether it is whole, or the error when it could not.
Result<bool> refresh_held(SharedUsageRollup& rollup, Db& db, const Result<DbIdentity>& identity, int64_t max_rows = 0) {
  if (!identity) return fail(identity.error());
  return rollup.refresh(db, *identity, max_rows);
}

}  // namespace

void SharedUsageRollup::build(int64_t step_rows) {
  bool idle = false;
  if (!building_.compare_exchange_strong(idle, true)) return;
  if (auto db = open_usage_db_readonly()) {
    while (!stop_.load()) {
      // A build outlives many calls: once the path names another file (the
      // service put a second name right by a copy), or the log it reads is
      // no longer the one at the log's name, it reads the file at the path.
      if (shared_db_moved(*db) || shared_db_log_moved(*db)) {
        auto fresh = open_usage_db_readonly();
        if (!fresh) break;
        *db = std::move(*fresh);
      }
      const auto identity = settled_identity();
      auto held = hold();
      ReadSnapshot snapshot(*db);
      auto whole = refresh_held(*this, *db, identity, step_rows);
      if (!whole || *whole) break;
    }
  }
  building_.store(false);
  building_.notify_all();
}

Result<UsageTotals> usage_totals_through(SharedUsageRollup& rollup, NetworkUsageSource& system,
                                         const UsageClockPoints& at, const CycleCount& cycle,
                                         const std::optional<std::string>& timeframe) {
  auto db = open_usage_db_readonly();
  if (!db) {
    // No database yet (a fresh install): nothing recorded, not a failure.
    if (!usage_db_exists()) return collect_usage_totals(nullptr, system, at, cycle, timeframe);
    return fail(db.error());
  }
  auto from_rollup = [&]() -> std::optional<Result<UsageTotals>> {
    const auto identity = settled_identity();
    // The snapshot begins once the roll-up is ours: never behind the state
    // another call left it in.
    auto held = rollup.hold();
    ReadSnapshot snapshot(*db);
    if (!snapshot.open()) return std::nullopt;
    // Usually a handful of rows since the last call, or since the cache.
    auto whole = refresh_held(rollup, *db, identity, rollup.ready() ? 0 : kRollupBuildStepRows);
    // A damaged file is no passing failure: the sums read before no longer
    // stand for what it holds.
    if (!whole && db->damaged()) return fail(std::string(kUsageTotalsFailure) + whole.error());
    // Sums of another state than this snapshot's do not answer.
    if (!whole || !*whole) return std::nullopt;
    RollupUsageSums sums(rollup, *db);
    return collect_usage_totals(&sums, system, at, cycle, timeframe);
  };
  if (auto t = from_rollup()) return *t;

  // No whole roll-up yet (a first start over a large table, no cache). One
  // read of every row costs less than the plain statements, whose lifetime
  // sum alone reads every row: the roll-up is built here in steps, or by the
  // build already under way (started with the program).
  rollup.build(kRollupBuildStepRows);
  rollup.wait_for_build();
  if (auto t = from_rollup()) return *t;
  // It cannot be built (a read failed): the indexed statements, one per
  // period, which answer the failure when they meet it too.
  ReadSnapshot snapshot(*db);
  SqlUsageSums sums(*db);
  return collect_usage_totals(&sums, system, at, cycle, timeframe);
}

Result<UsageTotals> usage_totals_from_db(NetworkUsageSource& system, const UsageClockPoints& at,
                                         const CycleCount& cycle, const std::optional<std::string>& timeframe) {
  return usage_totals_through(shared_usage_rollup(), system, at, cycle, timeframe);
}

Result<UsageTotals> plan_usage_totals(const Config& config, NetworkUsageSource& system, int64_t now_unix,
                                      const date::time_zone* zone, const std::optional<std::string>& timeframe) {
  const uint32_t day = cycle_day_for(config.broadband_mode, config.smart_reset_day, config.reset_day);
  return usage_totals_from_db(system, usage_clock_points(now_unix, day, zone), cycle_count_at(config, now_unix, zone),
                              timeframe);
}

Result<int64_t> usage_row_count_from(Db& db) {
  const auto identity = settled_identity();
  SharedUsageRollup& rollup = shared_usage_rollup();
  auto held = rollup.hold();
  ReadSnapshot snapshot(db);
  auto whole = snapshot.open() ? refresh_held(rollup, db, identity) : Result<bool>(fail("no read transaction"));
  if (!whole || !*whole) return fail(whole ? std::string("no usage sums") : whole.error());
  return rollup.row_count();
}

void prime_usage_rollup() { shared_usage_rollup().build(kRollupBuildStepRows); }

Result<std::vector<DailyUsage>> daily_usage_from_db(int64_t now_unix, std::optional<uint32_t> days_back) {
  auto db = open_usage_db_readonly();
  if (!db) return fail(db.error());
  int64_t days = days_back ? std::max<int64_t>(*days_back, 1) : 7;
  int64_t since = (now_unix < 0 ? 0 : now_unix) - days * 86400;
  const auto identity = settled_identity();
  SharedUsageRollup& rollup = shared_usage_rollup();
  auto held = rollup.hold();
  ReadSnapshot snapshot(*db);
  auto whole = snapshot.open() ? refresh_held(rollup, *db, identity) : Result<bool>(fail("no read transaction"));
  if (!whole || !*whole)
    return fail("Failed to query daily rollup: " + (whole ? std::string("no usage sums") : whole.error()));
  return rollup.daily_since(*db, since);
}

}  // namespace brolt
