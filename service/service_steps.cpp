#include "service/service_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/billing_cycle.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "platform/folder_rights.h"
#include "service/decision_engine.h"
#include "service/idle_speed_test_trigger.h"
#include "service/latency_burst.h"
#include "service/legacy_cleanup.h"
#include "service/pending_usage.h"
#include "service/service_config.h"
#include "service/speed_test_run.h"
#include "service/update_installer.h"
#include "service/usage_db.h"
#include "service/usage_db_check.h"

namespace brolt {

ServiceSteps::ServiceSteps(ServiceEnv env) : env_(std::move(env)), checkpoints_(env_.clock) {}
ServiceSteps::~ServiceSteps() = default;

bool ServiceSteps::start_before_timers() {
  // One walk of the data folder, kept while its path names that folder: a
  // member who swaps a link onto its way afterwards leads no later step
  // elsewhere, and a folder removed or moved away is followed by the next
  // pass (follow_data_folder). A refused walk refuses the start: a step
  // walked on its own could land elsewhere.
  data_folder_ = std::make_unique<DataFolderPin>(data_dir());
  if (const Status& walked = data_folder_->walked(); !walked) {
    append_service_log(fmt::format("Folder rights not granted on {}: {}", data_dir().string(), walked.error()));
    append_service_log(fmt::format("The service loop cannot start without its database: {}", walked.error()));
    return false;
  }
  append_service_log("Brolt Windows Service loop starting.");
  if (env_.clock_changes)
    if (auto why = env_.clock_changes->unavailable())
      append_service_log(fmt::format(
          "[RETENTION] The system cannot report settings of the clock ({}); the clock is looked at by the hourly "
          "passes only.",
          *why));

  // Folder rights: the walked folder itself, and what is in it only while
  // no member could have put anything there. The files the programs make
  // get the group's rights as they are made.
  grant_data_dir_users_modify();
  // Before the settings are read for the first decision.
  data_file_names_.keep_right();

  // No entry in the data folder keeps the loop from starting: a name it
  // cannot put right now leaves it without a database of its own for a while.
  bool names_failed = false;
  auto db = open_loop_usage_db(usage_db_fixed_path(), env_.clock, &names_failed);
  if (db) {
    take_own_db(std::move(*db));
  } else if (names_failed) {
    run_without_own_db(db.error());
  } else {
    append_service_log(fmt::format("The service loop cannot start without its database: {}", db.error()));
    return false;
  }
  const bool checked_whole = own_db_ && merge_kept_usage();

  // Post-install clean-up and desktop relaunch.
  run_post_install_step();
  // First decision-engine run. The open read only the pages every statement
  // passes through; what the decision's sum did not read is read next, and a
  // damaged file goes aside before the start writes, as at the open. A
  // decision the damage failed runs again on the new file.
  Status decided = run_decision();
  if (own_db_ && !checked_whole) {
    bool ran_out = false;
    (void)find_damage_beside_sum(db_, usage_sums_.summed_from(), &ran_out);
    if (ran_out) log_unfinished_check(db_);
  }
  if (own_db_ && db_.damaged()) {
    replace_db_if_damaged();
    if (!decided) decided = run_decision();
  }
  if (!decided) append_service_log(fmt::format("Initial decision engine run failed: {}", decided.error()));
  // First latency burst.
  if (own_db_) {
    append_service_log("[PING MONITOR] Starting initial latency & jitter burst...");
    run_latency_burst(db_, service_latency_burst_options(env_.clock, [this] { return read_connection_medium(net()); }));
  }
  // Capture state, idle monitor and trace session.
  capture_ = std::make_unique<UsageCapture>(env_.clock);
  if (db_) capture_->load_baseline(db_);
  std::vector<CaptureBackend*> backends;
  if (env_.capture_backends) {
    backends = *env_.capture_backends;
  } else {
    system_backends_ = system_capture_backends();
    for (auto& b : system_backends_) backends.push_back(b.get());
  }
  capture_->start(backends);
  replace_db_if_damaged();
  return true;
}

namespace {

// Two failures of the same kind read alike but for their numbers (the bytes
// free change from one try to the next).
bool same_kind(std::string_view a, std::string_view b) {
  const auto words = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c < '0' || c > '9') out += c;
    return out;
  };
  return words(a) == words(b);
}

}  // namespace

void ServiceSteps::take_own_db(Db db) {
  db_ = std::move(db);
  own_db_ = true;
  names_problem_.clear();
  checkpoints_.watch(db_);
  usage_sums_.clear();
  recheck_.restart(env_.clock.mono());
  take_up_carrying();
}

void ServiceSteps::take_up_carrying() {
  stop_carrying();
  if (!own_db_) return;
  auto place = reach_shared_db(usage_db_fixed_path());
  if (!place) return;
  // The previous cycle's rows go first.
  carrying_ = Carrying::take_up(db_, *place, carry_start_now(env_.clock));
}

void ServiceSteps::stop_carrying() {
  if (!carrying_) return;
  usage_sums_.clear();
  carrying_.reset();
}

bool ServiceSteps::merge_kept_usage() {
  // Usage the last stop, or a time without a database, kept goes in before
  // anything sums it, into a file checked whole first: rows merged into one
  // set aside later would go with it.
  std::error_code ec;
  const bool checked_whole = fs::exists(fs::symlink_status(pending_usage_path(), ec));
  if (checked_whole) {
    (void)db_.find_damage();
    if (db_.check_ran_out()) log_unfinished_check(db_);
    replace_db_if_damaged();
  }
  if (own_db_) pending_merge_due_ = !merge_pending_usage_file();
  return checked_whole;
}

void ServiceSteps::run_without_own_db(const std::string& why) {
  const bool was_own = own_db_;
  stop_carrying();
  own_db_ = false;
  db_ = Db();
  usage_sums_.clear();
  retention_run_.reset();
  if (was_own || !same_kind(why, names_problem_))
    append_service_log(fmt::format(
        "usage.db cannot be the service's own for now ({}). The loop runs on: what it counts is kept in {} and "
        "goes into usage.db once its names are put right, tried again at each flush; meanwhile its figures are "
        "read from the file as it is, and no ping, speed test, outage or retention is written.",
        why, pending_usage_path().string()));
  names_problem_ = why;
  if (auto view = open_usage_db_view(usage_db_fixed_path())) db_ = std::move(*view);
}

bool ServiceSteps::try_own_db() {
  db_ = Db();  // nothing of this process holds the file while its names are put right
  bool names_failed = false;
  auto db = open_loop_usage_db(usage_db_fixed_path(), env_.clock, &names_failed);
  if (!db) {
    if (!same_kind(db.error(), names_problem_))
      append_service_log(fmt::format("usage.db still cannot be the service's own: {}", db.error()));
    names_problem_ = db.error();
    if (auto view = open_usage_db_view(usage_db_fixed_path())) db_ = std::move(*view);
    return false;
  }
  append_service_log("usage.db is the service's own again.");
  take_own_db(std::move(*db));
  (void)merge_kept_usage();
  return own_db_;
}

ServiceSteps::Folder ServiceSteps::follow_data_folder() {
  auto now = data_folder_->look_again();
  if (!now) {
    // Told once, however often a member puts their link or their folder
    // back: the folder walked stays until the path leads to a folder the
    // service may make its own again.
    if (!same_kind(now.error(), folder_problem_))
      append_service_log(
          fmt::format("The data folder {} cannot be walked again ({}); the service goes on in the folder it walked.",
                      data_dir().string(), now.error()));
    folder_problem_ = now.error();
    return Folder::Unreachable;
  }
  if (!*now) return Folder::Same;
  // A member exchanging the folder with one of theirs over and over would
  // have usage.db copied at every pass, the copy left behind set aside each
  // time: a folder moved away (not removed) is left again only a while
  // after the last time, the while doubling each time up to a day.
  const MonoTime at = env_.clock.mono();
  const bool removed = data_folder_->removed();
  if (!removed && next_move_follow_ && at < *next_move_follow_) {
    if (!told_held_)
      append_service_log(fmt::format(
          "The data folder {} names another folder again; the service follows it in {} s at the soonest, and goes on "
          "in the folder it walked until then.",
          data_dir().string(), std::chrono::ceil<std::chrono::seconds>(*next_move_follow_ - at).count()));
    told_held_ = true;
    return Folder::Held;
  }
  if (auto st = data_folder_->follow(**now); !st) {
    append_service_log(fmt::format("The data folder {} could not be followed: {}", data_dir().string(), st.error()));
    return Folder::Unreachable;
  }
  if (!removed) {
    next_move_follow_ = at + move_follow_gap_;
    move_follow_gap_ = std::min<std::chrono::seconds>(move_follow_gap_ * 2, kMovedFolderFollowGapMax);
  }
  folder_problem_.clear();
  told_held_ = false;
  append_service_log(fmt::format(
      "The data folder {} was removed or moved away while the service ran; the service goes on in the folder now "
      "at that path.",
      data_dir().string()));
  grant_data_dir_users_modify();
  return Folder::Followed;
}

void ServiceSteps::keep_rows_of_the_folder_left(int64_t after, const std::vector<PendingUsageRow>& rows) {
  if (rows.empty()) return;
  // A copy whose reopening failed is there with them.
  if (db_) {
    auto there = usage_rows_after(db_, after);
    if (there && there->size() >= rows.size() && std::equal(rows.begin(), rows.end(), there->begin())) return;
  }
  if (auto st = keep_pending_rows(pending_usage_path(), rows); !st)
    append_service_log(
        fmt::format("{} process usage records written into the data folder left behind could not be "
                    "kept: {}",
                    rows.size(), st.error()));
}

void ServiceSteps::database_names() {
  // Before any name is looked at: a removed or moved folder is followed,
  // and usage.db's name there then no longer names the file the loop has
  // open, which is copied into it from the loop's own view, the rows
  // written since the last pass with it. Nothing is put right while the
  // path leads to no folder.
  const Folder folder = follow_data_folder();
  if (folder == Folder::Unreachable) return;
  data_file_names_.keep_right();
  look_for_damage_mark();
  if (!own_db_) {
    rows_in_folder_.reset();
    return;
  }
  const std::optional<int64_t> seen = folder == Folder::Followed ? rows_in_folder_ : std::nullopt;
  std::vector<PendingUsageRow> left;
  if (seen) left = usage_rows_after(db_, *seen).value_or(left);
  auto kept = keep_db_names_right(db_, usage_db_fixed_path(), env_.clock);
  if (!kept) {
    run_without_own_db(kept.error());
    if (seen) keep_rows_of_the_folder_left(*seen, left);
    rows_in_folder_.reset();
    return;
  }
  // A carrying goes on into the copy, which holds its record as committed;
  // the files it reads stay open where they were, a folder left included.
  if (*kept) {
    checkpoints_.watch(db_);
    usage_sums_.clear();
  }
  if (folder == Folder::Held) return;  // the rows written meanwhile are not in the folder at the path
  auto last = last_usage_row(db_);
  rows_in_folder_ = last ? std::optional<int64_t>(*last) : std::nullopt;
}

void ServiceSteps::look_for_damage_mark() {
  auto place = reach_shared_db(usage_db_fixed_path());
  if (!place) return;
  const MonoTime now = env_.clock.mono();
  const DamageMark mark = take_damage_mark(*place);
  // What cannot be removed is met at every pass: told once, and it asks
  // for a round as often as a mark would.
  if (!mark.left.empty() && !same_kind(mark.left, mark_problem_))
    append_service_log(
        fmt::format("{}; it is taken as a reader's mark at most once every {} s.", mark.left, kMarkedRoundGap.count()));
  mark_problem_ = mark.left;
  if (!own_db_) return;
  if (mark.present) recheck_.mark_met(now);
  if (!recheck_.marked_due(now)) return;
  append_service_log("A reader met damage in usage.db: the service checks the whole file now.");
  // The round of the hourly one, begun now: the sums anew, then the checks
  // (background_step).
  recheck_.begin(db_, now, /*marked=*/true);
  usage_sums_.clear();
  replace_db_if_damaged();
}

void ServiceSteps::start_after_timers() {
  // Last speed-test time.
  seeded_last_speed_test_ = db_ ? last_speed_test_time(db_) : std::nullopt;
  if (seeded_last_speed_test_) {
    int64_t ago = std::max<int64_t>(0, env_.clock.unix_secs() - *seeded_last_speed_test_);
    append_service_log(
        fmt::format("Seeded last speed test timestamp from database: recorded_at={} ({}s ago / {:.2f}h ago)",
                    *seeded_last_speed_test_, ago, static_cast<double>(ago) / 3600.0));
  } else {
    append_service_log("No prior speed test found in database (seeded None).");
  }
  // Interface-counter baseline.
  take_interface_baseline(interface_baseline_, net());
  // Outage settings and detector state.
  outage_settings_ = OutageSettings{};
  outage_state_ = OutageDetectorState{};
  remove_turbo_policies(env_.registry);
  replace_db_if_damaged();
}

void ServiceSteps::pending_update() { run_pending_update_step(); }

void ServiceSteps::interface_counters() {
  poll_interface_counters(interface_baseline_, !capture_->polling_mode(), capture_->idle(), net());
}

void ServiceSteps::outage_cycle() {
  if (!own_db_) return;
  OutageCycleEnv env = system_outage_env(env_.clock, net(), &capture_->deltas());
  (void)run_outage_cycle(db_, outage_state_, outage_settings_, env);
  replace_db_if_damaged();
}

void ServiceSteps::idle_status_line() { capture_->log_idle_status(); }

bool ServiceSteps::has_pending_deltas() { return capture_->has_pending_deltas(); }

void ServiceSteps::usage_flush(double elapsed_secs) {
  if (!own_db_ && !try_own_db()) {
    capture_->flush_to_pending(elapsed_secs);
    return;
  }
  if (pending_merge_due_) pending_merge_due_ = !merge_pending_usage_file();
  // A flush that fails keeps its deltas for the next one.
  capture_->flush(db_, elapsed_secs);
  replace_db_if_damaged();
}

bool ServiceSteps::merge_pending_usage_file() {
  auto merged = merge_pending_usage(db_, pending_usage_path());
  if (!merged) {
    append_service_log(fmt::format("Usage kept at the last stop is not merged yet: {}", merged.error()));
    return false;
  }
  if (*merged > 0)
    append_service_log(
        fmt::format("Merged {} process network usage records kept at the last stop into usage.db", *merged));
  return true;
}

void ServiceSteps::latency_burst() {
  if (!own_db_) return;
  run_latency_burst(db_, service_latency_burst_options(env_.clock, [this] { return read_connection_medium(net()); }));
  replace_db_if_damaged();
}

void ServiceSteps::idle_gate() {
  if (!own_db_) return;
  BroltConfig cfg = load_service_config();
  std::optional<int64_t> last = last_speed_test_time(db_);
  // A read that met damage decides no speed test: the file goes aside first.
  if (db_.damaged()) {
    replace_db_if_damaged();
    return;
  }
  if (!last) last = seeded_last_speed_test_;
  IdleTriggerEnv trigger{env_.clock, [](std::string_view line) { append_service_log(line); },
                         [&]() -> Result<QuotaHeadroom> {
                           auto usage = plan_cycle_usage(db_, cfg, env_.clock, &usage_sums_);
                           if (!usage) return fail(usage.error());
                           return QuotaHeadroom{usage->projected_pct, usage->within_headroom};
                         },
                         [&] {
                           run_automated_speed_test(db_, service_log_sink(),
                                                    service_speed_test_options(
                                                        env_.clock, [this] { return read_connection_medium(net()); }));
                         }};
  if (evaluate_idle_speed_test_trigger(capture_->idle(), last, trigger))
    seeded_last_speed_test_ = last_speed_test_time(db_);
  replace_db_if_damaged();
}

void ServiceSteps::settings_check() {
  if (!policy_) {
    metered_ = make_system_metered_profiles(system_process_runner());
    policy_ = std::make_unique<SettingsWatcher>(*metered_, [this] { return run_decision(); });
  }
  policy_->tick();
  replace_db_if_damaged();
}

Status ServiceSteps::run_decision() {
  if (!db_) return fail(fmt::format("usage.db cannot be read ({})", names_problem_));
  DecisionEnv env = system_decision_env(env_.clock, env_.registry, db_, net());
  env.usage_sums = &usage_sums_;
  return run_decision_engine(db_, env);
}

void ServiceSteps::decision_engine() {
  if (auto r = run_decision(); !r) append_service_log(fmt::format("Decision engine error: {}", r.error()));
  replace_db_if_damaged();
}

void ServiceSteps::retention() {
  if (!own_db_) return;
  // The rows go in batches between passes (background_step); a run still
  // under way from the last hour is replaced by this one.
  auto pass = begin_retention_pass(db_, env_.clock, billing_cycle_day(load_service_config()));
  if (!pass) {
    retention_run_.reset();
    retention_failed_at_ = env_.clock.mono();
    append_service_log(fmt::format("[RETENTION] Data retention pruning failed: {}", pass.error()));
    replace_db_if_damaged();
    return;
  }
  clock_set_unrecorded_ = false;
  retention_failed_at_.reset();
  for (const auto& line : retention_clock_log_lines(*pass)) append_service_log(line);
  retention_pass_ = *pass;
  retention_run_.emplace(pass->cutoff);
}

bool ServiceSteps::clock_was_set() {
  if (env_.clock_changes && env_.clock_changes->take()) clock_set_unrecorded_ = true;
  // Kept until a pass records it; after a failed pass, tried again a
  // little later rather than at every pass.
  return clock_set_unrecorded_ &&
         (!retention_failed_at_ || env_.clock.mono() - *retention_failed_at_ >= kClockSetRetry);
}

void ServiceSteps::replace_db_if_damaged() {
  // Once a statement finds usage.db damaged, every later one fails the same
  // way: a new database takes its place, the old one kept beside it.
  if (!own_db_ || !db_.damaged()) return;
  // What a carrying into this file had done goes on into the next one.
  const std::vector<CarriedFrom> handed = carrying_ ? carrying_->under_way() : std::vector<CarriedFrom>{};
  stop_carrying();
  if (auto st = replace_damaged_usage_db(db_, usage_db_fixed_path(), env_.clock, handed); !st) {
    append_service_log(fmt::format("usage.db could not be replaced: {}", st.error()));
    // Tried again at each flush, and told once, as a name that cannot be put
    // right is.
    run_without_own_db(st.error());
    return;
  }
  checkpoints_.watch(db_);
  usage_sums_.clear();
  recheck_.restart(env_.clock.mono());
  take_up_carrying();
}

bool ServiceSteps::background_step() {
  if (!db_) return false;
  if (own_db_ && checkpoints_.step(db_)) return true;
  // While a reader keeps a full log from a checkpoint, each batch would only
  // make it bigger: they wait.
  if (own_db_ && retention_run_ && !checkpoints_.full()) {
    auto more = retention_run_->step(db_, kRetentionBatchRows);
    if (!more) {
      append_service_log(fmt::format("[RETENTION] Data retention pruning failed: {}", more.error()));
      retention_run_.reset();
    } else if (!*more) {
      for (const auto& line : retention_done_lines(retention_pass_, retention_run_->deleted(), RetentionReporter::Loop))
        append_service_log(line);
      retention_run_.reset();
    }
    replace_db_if_damaged();
    return true;
  }
  // The carrying's batches; the roll-up's build waits for them.
  if (own_db_ && carrying_) {
    if (checkpoints_.full()) return false;
    // Resting between batches: background_rest() says how long.
    if (carrying_->rest().count() > 0) return true;
    if (!carrying_->step(db_)) stop_carrying();
    replace_db_if_damaged();
    return true;
  }
  if (!usage_sums_.built()) {
    auto more = usage_sums_.build_step(db_, kUsageSumsBuildRows);
    replace_db_if_damaged();
    // A failed step (a lock, a damaged page) is tried again at the next gap,
    // not in a tight loop. A round's checks follow its sums at once.
    return (more && *more) || (usage_sums_.built() && recheck_.under_way());
  }
  // Damage only the desktop's reads met: the sums are built anew, reading
  // every usage row again, and the rest of the file is checked after them.
  if (own_db_ && recheck_.due(env_.clock.mono())) {
    recheck_.begin(db_, env_.clock.mono());
    usage_sums_.clear();
    replace_db_if_damaged();
    return true;
  }
  if (own_db_ && recheck_.under_way()) {
    const bool marked = recheck_.marked();
    if (recheck_.step(db_)) {
      replace_db_if_damaged();
      return true;
    }
    if (marked && !db_.damaged()) append_service_log("usage.db was read whole after a reader's mark: no damage found.");
  }
  return false;
}

std::chrono::milliseconds ServiceSteps::background_rest() {
  return carrying_ ? carrying_->rest() : std::chrono::milliseconds(0);
}

bool ServiceSteps::shutdown() {
  append_service_log("Shutdown requested. Flushing remaining deltas...");
  // A stop ended whatever statement ran; its own writes go on for a while.
  allow_db_statements_for(kFinalWritesTime);
  if (db_) db_.reset_statements();
  // What is not carried yet goes on at the next start.
  stop_carrying();
  if (!own_db_) {
    if (capture_)
      if (auto st = capture_->shutdown_to_pending(pending_usage_path()); !st) append_service_log(st.error());
    append_service_log(fmt::format(
        "Brolt Windows Service stopped without a database of its own ({}); its usage is kept in {} for the next "
        "start.",
        names_problem_, pending_usage_path().string()));
    return false;
  }
  // Stop the trace, then write what is pending.
  bool written = true;
  if (capture_) {
    if (auto st = capture_->shutdown(db_, kFinalFlushLockWait, pending_usage_path()); !st) {
      append_service_log(st.error());
      written = false;
    }
  }
  // Still in its file when this fails, for the next start.
  if (pending_merge_due_) (void)merge_pending_usage_file();
  // The data folder removed, and no folder at its path the loop could
  // follow since: its usage.db goes when the loop lets go of it, and with it
  // what was counted after a pass last found the folder at its path. That
  // is kept for the next start.
  if (data_folder_ && data_folder_->removed() && rows_in_folder_) {
    auto rows = usage_rows_after(db_, *rows_in_folder_);
    const Status kept = rows ? keep_pending_rows(pending_usage_path(), *rows) : fail(rows.error());
    if (!kept) {
      append_service_log(fmt::format("The usage counted since the data folder {} was removed could not be kept: {}",
                                     data_dir().string(), kept.error()));
      written = false;
    } else if (!rows->empty()) {
      append_service_log(fmt::format(
          "The data folder {} was removed and no folder at its path could be followed: {} process usage records "
          "written since are kept in {} for the next start.",
          data_dir().string(), rows->size(), pending_usage_path().string()));
    }
  }
  // Where the clock stands at the stop: a date set since the last pass is
  // then one set while the machine ran, whatever the next boot finds.
  if (db_) {
    auto pass = begin_retention_pass(db_, env_.clock, billing_cycle_day(load_service_config()));
    if (pass)
      for (const auto& line : retention_clock_log_lines(*pass)) append_service_log(line);
    else
      append_service_log(fmt::format("[RETENTION] The clock could not be recorded at the stop: {}", pass.error()));
  }
  if (!written) {
    append_service_log("Brolt Windows Service stopped without writing all of its usage to usage.db.");
    return false;
  }
  // The last writes reach the disk before the process ends.
  (void)checkpoint_usage_db(db_);
  append_service_log("Brolt Windows Service stopped cleanly.");
  return true;
}

bool service_loop(ShutdownChannel& channel) {
  // Two loops would capture the same traffic twice: only one may run.
  auto lock = take_private_lock(service_lock_path(), kServiceLockWait);
  if (!lock) {
    append_service_log(
        fmt::format("Another Brolt service loop is already running or its lock cannot be taken ({}); this one exits.",
                    lock.error()));
    channel.close_receiver();
    return false;
  }

  auto registry = make_system_registry();
  auto clock_changes = system_clock_changes();
  ServiceSteps steps(ServiceEnv{.clock = real_clock(), .registry = *registry, .clock_changes = clock_changes.get()});
  ServiceLoop loop(real_clock(), steps);
  return loop.run(channel);
}

}  // namespace brolt
