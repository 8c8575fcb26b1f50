// The service loop's real actions: each step calls the module that owns it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/loop_usage_sums.h"
#include "common/safe_folder.h"
#include "common/sqlite.h"
#include "platform/clock_changes.h"
#include "platform/net_info.h"
#include "platform/registry.h"
#include "platform/traffic_capture.h"
#include "service/data_file_names.h"
#include "service/net_inspection.h"
#include "service/outage_detector.h"
#include "service/pending_usage.h"
#include "service/service_loop.h"
#include "service/settings_watcher.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "service/usage_db_recheck.h"
#include "service/usage_db_salvage.h"

namespace brolt {

// What the production steps are built from; tests replace any of these.
struct ServiceEnv {
  Clock& clock;
  Registry& registry;
  // Traffic capture mechanisms, best first; nullopt: the system's own.
  std::optional<std::vector<CaptureBackend*>> capture_backends = std::nullopt;
  // The network interfaces; null: the system's own.
  NetInfo* net_info = nullptr;
  // Settings of the wall clock as the system reports them; null: none
  // reported (retention keeps its hourly passes).
  ClockChanges* clock_changes = nullptr;
};

// After following the data folder moved away, how long the loop stays in
// the folder it follows before it follows another move: doubled at each
// move followed, up to the most.
inline constexpr std::chrono::seconds kMovedFolderFollowGap{60};
inline constexpr std::chrono::seconds kMovedFolderFollowGapMax{std::chrono::hours(24)};

class ServiceSteps final : public LoopSteps {
 public:
  explicit ServiceSteps(ServiceEnv env);
  ~ServiceSteps() override;

  bool start_before_timers() override;
  void start_after_timers() override;
  void database_names() override;
  void pending_update() override;
  void interface_counters() override;
  void outage_cycle() override;
  void idle_status_line() override;
  bool has_pending_deltas() override;
  void usage_flush(double elapsed_secs) override;
  void latency_burst() override;
  void idle_gate() override;
  void settings_check() override;
  void decision_engine() override;
  void retention() override;
  bool clock_was_set() override;
  bool background_step() override;
  std::chrono::milliseconds background_rest() override;
  bool shutdown() override;

  Db& db() { return db_; }
  // db() is the loop's own read-write connection; else usage.db's names
  // could not be put right, and db() reads the file at the path (or is
  // closed when that cannot be read).
  bool own_db() const { return own_db_; }
  NetInfo& net() { return env_.net_info ? *env_.net_info : system_net_info(); }
  // The delta map, name cache and idle monitor shared with the capture.
  UsageCapture& capture() { return *capture_; }

 private:
  ServiceEnv env_;
  // The data folder as walked at the start, or again since it was removed
  // or moved away: every later step in it goes from this walk.
  std::unique_ptr<DataFolderPin> data_folder_;
  // Why the data folder's path could not be walked again, as last logged.
  std::string folder_problem_;
  // When a folder moved away may be left next, the while after that, and
  // whether the wait was told.
  std::optional<MonoTime> next_move_follow_;
  std::chrono::seconds move_follow_gap_ = kMovedFolderFollowGap;
  bool told_held_ = false;
  // usage_events' last row id when a pass last found the data folder at its
  // path: what the loop wrote after it may have gone with the folder.
  std::optional<int64_t> rows_in_folder_;
  // The folder's other files, kept to one name each.
  DataFileNames data_file_names_;
  // Outlives the connection it watches.
  LoopCheckpoints checkpoints_;
  Db db_;
  bool own_db_ = false;
  // Why usage.db is not the loop's own, as last logged.
  std::string names_problem_;
  std::vector<std::unique_ptr<CaptureBackend>> system_backends_;
  std::unique_ptr<UsageCapture> capture_;
  InterfaceCounterBaseline interface_baseline_;
  std::optional<int64_t> seeded_last_speed_test_;
  OutageSettings outage_settings_;
  OutageDetectorState outage_state_;
  // The cycle's usage sum for the quota checks, kept up to date by row id.
  LoopUsageSums usage_sums_;
  // Reads what the desktop reads again at regular times, and soon after a
  // reader's mark: damage only its reads met reaches the loop.
  UsageDbRecheck recheck_;
  // Why the mark's name could not be removed, as last logged.
  std::string mark_problem_;
  // Looks for a reader's mark and begins the round it asks for.
  void look_for_damage_mark();
  // A damaged file's rows on their way into usage.db, in batches between
  // passes; meanwhile the readers count the sums the new file holds of them.
  std::unique_ptr<Carrying> carrying_;
  // Takes up what usage.db's record lists to carry.
  void take_up_carrying();
  void stop_carrying();
  // The retention under way, deleted in batches between passes.
  std::optional<RetentionRun> retention_run_;
  RetentionPass retention_pass_;  // the run's, for its closing lines
  // A setting of the clock the system reported that no pass has recorded
  // yet, and when the last pass failed.
  bool clock_set_unrecorded_ = false;
  std::optional<MonoTime> retention_failed_at_;
  std::unique_ptr<MeteredProfiles> metered_;
  std::unique_ptr<SettingsWatcher> policy_;
  Status run_decision();
  // Follows the data folder to what its path names now; Held: the path
  // names another folder, followed later (kMovedFolderFollowGap).
  enum class Folder { Same, Followed, Held, Unreachable };
  Folder follow_data_folder();
  // The rows written since the folder was last found at its path (past row
  // id `after`), kept for the next database of the loop's own when usage.db
  // could not be copied into the folder followed; none that the file at the
  // path holds already.
  void keep_rows_of_the_folder_left(int64_t after, const std::vector<PendingUsageRow>& rows);
  void replace_db_if_damaged();
  // The loop's own connection, watched.
  void take_own_db(Db db);
  // Merges usage kept in the state folder, the file checked whole first when
  // there is some; true when it was.
  bool merge_kept_usage();
  // Runs on without a database of its own, for `why`: what it counts is kept
  // in the pending-usage file, the figures are read from the file at the
  // path, and the steps that write skip.
  void run_without_own_db(const std::string& why);
  // Another try at making usage.db the loop's own; true when it is.
  bool try_own_db();
  // Merges usage the last stop could not write; false while it is still due.
  bool merge_pending_usage_file();
  bool pending_merge_due_ = false;
};

// The loop as the service and the console verbs run it: takes the service
// lock (root-only, so no other account can hold it), then runs until the
// channel says stop. False when the loop could not start (the lock is held,
// the database cannot be opened): the program then exits non-zero so the
// service manager starts it again.
bool service_loop(ShutdownChannel& channel);

// Rows one step of building the usage sums reads at most: a few
// milliseconds, so a stop or a due timer never waits long.
inline constexpr int64_t kUsageSumsBuildRows = 50'000;

// How long the final flush waits for a write lock another program holds:
// well inside the service manager's stop time-out.
inline constexpr std::chrono::seconds kFinalFlushLockWait{15};

// How long the stop's last writes (the final flush with its wait for the
// lock, the clock's record, the checkpoint) run after a stop that ended
// every statement (stop_db_statements): past it they end too, and the usage
// not written is kept in the pending-usage file for the next start.
inline constexpr std::chrono::seconds kFinalWritesTime = kFinalFlushLockWait + std::chrono::seconds(5);

// How soon a setting of the clock whose pass failed is tried again.
inline constexpr std::chrono::seconds kClockSetRetry{60};

// How long a starting loop waits for the lock of one that is ending.
inline constexpr std::chrono::seconds kServiceLockWait{5};

}  // namespace brolt
