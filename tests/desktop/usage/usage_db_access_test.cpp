#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <sys/stat.h>

#include "common/local_zone.h"
#include "common/paths.h"
#include "common/shared_db.h"
#include "desktop/core/quota/quota_pause_status.h"
#include "desktop/core/settings/settings_file.h"
#include "desktop/core/usage/usage_db_access.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_rollup.h"
#include "platform/network_usage.h"
#include "platform/testing/memory_registry.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/test_env.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using test::UsageDbTest;

// The upkeep with the cut-off the test names.
void trim_at(std::optional<int64_t> cutoff) {
  FakeClock clock;
  usage_db_maintenance([=](Db&) { return cutoff; }, clock);
}

TEST_F(UsageDbTest, MissingDatabaseIsReportedAndNeverCreated) {
  auto db = open_usage_db_readonly();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "Database file not found at " + db_path().string());
  trim_at(1'750'000'000);
  EXPECT_FALSE(fs::exists(db_path()));

  // An empty setting counts as unset: the data folder's database.
  data_.env().set("BROLT_DB_PATH", "");
  db = open_usage_db_readonly();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "Database file not found at " + (data_dir() / "usage.db").string());
}

// A data folder the service has not set up yet, with no usage.db or an empty
// one an earlier desktop left: reads find nothing recorded and write
// nothing; the desktop's first write lays the shared tables down in a file
// made as the service makes it (0664: the users' group keeps its write
// right), which the service then opens as its own.
TEST_F(UsageDbTest, TheDesktopsFirstWriteLaysDownTheSharedTables) {
  fs::create_directories(db_path().parent_path());
  for (const bool left_empty : {false, true}) {
    SCOPED_TRACE(left_empty ? "an empty usage.db" : "no usage.db");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_path().string() + suffix);
    if (left_empty) {
      test::write_text(db_path(), "");
      auto ro = open_usage_db_readonly();
      ASSERT_TRUE(ro) << ro.error();
      EXPECT_EQ(count(*ro, "SELECT COUNT(*) FROM usage_events"), 0);
      EXPECT_EQ(fs::file_size(db_path()), 0u);
    }
    const mode_t umask_before = ::umask(0);
    auto db = open_usage_db_readwrite();
    ::umask(umask_before);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->has_column("speed_test_results", "source"));
    if (!left_empty) { EXPECT_EQ(fs::status(db_path()).permissions(), fs::perms(0664)); }
    *db = Db();
    for (const auto& e : fs::directory_iterator(db_path().parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("usage.db.new-")) << e.path();

    // The service, a process of its own, takes the file as its own.
    test::TempDir out;
    test::ChildProcess verb({BROLT_SERVICE_BIN, "prune-retention"}, {}, out.path());
    ASSERT_EQ(verb.wait(std::chrono::seconds(60)), 0) << verb.err();
    EXPECT_NE(verb.out().find("[RETENTION] Pruned SQLite records older than 14 days successfully."), std::string::npos)
        << verb.out();
    Db service = make_db();
    add_usage(service, "first.exe", 1, 2, 1'750'000'000);
    auto ro = open_usage_db_readonly();
    ASSERT_TRUE(ro) << ro.error();
    EXPECT_EQ(count(*ro, "SELECT SUM(bytes_received) FROM usage_events"), 2);
  }
}

TEST_F(UsageDbTest, ReadOnlyConnectionCannotWrite) {
  { Db w = make_db(); }
  auto db = open_usage_db_readonly();
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_FALSE(db->exec("DELETE FROM usage_events").has_value());
}

// Only the service owns the file: the desktop's connections meet the damage
// and fail, but never move the database aside.
TEST_F(UsageDbTest, ADamagedDatabaseStaysWhereTheServiceFindsIt) {
  const int64_t now = 1'750'000'000;
  {
    Db db = make_db();
    test::add_usage_rows(db, 5000, now - 30 * 86400);
    test::damage_usage_events_root(db, db_path());
  }
  auto ro = open_usage_db_readonly();
  ASSERT_TRUE(ro.has_value()) << ro.error();
  EXPECT_FALSE(ro->query_int64("SELECT SUM(bytes_sent) FROM usage_events").has_value());
  EXPECT_TRUE(ro->damaged());
  trim_at(now - 14 * 86400);
  *ro = Db();
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  for (const auto& e : fs::directory_iterator(db_path().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("usage.db.corrupt-")) << e.path();
}

TEST_F(UsageDbTest, MaintenanceTrimsAtTheCutoff) {
  const int64_t cutoff = 1'750'000'000 - 40 * 86400;
  {
    Db db = make_db();
    add_usage(db, "kept.exe", 1, 1, cutoff);
    add_usage(db, "gone.exe", 1, 1, cutoff - 1);
    ASSERT_TRUE(db.exec("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1, 1, " +
                        std::to_string(cutoff - 1) + "), (2, 2, " + std::to_string(cutoff) + ")"));
    ASSERT_TRUE(db.exec("INSERT INTO throughput_samples (throughput_kbps, recorded_at) VALUES (1.0, " +
                        std::to_string(cutoff - 1) + ")"));
  }
  trim_at(cutoff);
  Db db = make_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'kept.exe'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'gone.exe'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM ping_samples"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM throughput_samples"), 0);

  // Without a cut-off (a clock outside the dates kept) nothing goes.
  trim_at(std::nullopt);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events"), 1);
}

TEST_F(UsageDbTest, MaintenanceAddsTheSourceColumnOnceAndTheIndex) {
  {
    Db db = make_db();
    ASSERT_TRUE(db.exec("DROP INDEX idx_usage_events_rec_proc"));
    ASSERT_FALSE(db.has_column("speed_test_results", "source"));
  }
  trim_at(1'750'000'000);
  trim_at(1'750'000'000);
  Db db = make_db();
  EXPECT_TRUE(db.has_column("speed_test_results", "source"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('speed_test_results') WHERE name = 'source'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_usage_events_rec_proc'"), 1);
}

TEST_F(UsageDbTest, MaintenanceGivesUpOnABusyDatabaseAndReturns) {
  const int64_t now = 1'750'000'000;
  Db writer = make_db();
  add_usage(writer, "old.exe", 1, 1, now - 30 * 86400);
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  add_usage(writer, "new.exe", 1, 1, now);
  trim_at(now - 14 * 86400);  // waits its 2 s, then gives up
  ASSERT_TRUE(writer.exec("COMMIT"));
  EXPECT_EQ(count(writer, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'old.exe'"), 1);
}

// What the service's process beside the trim saw.
struct WriterTally {
  int64_t written = 0;
  int64_t failed = 0;
  int64_t waited = 0;       // writes that met the lock held
  int longest_wait_ms = 0;  // of the busy timeout, by the pauses asked for
  double longest_ms = 0;
  bool held_a_full_log = false;
  char last_error[200] = {};
};

int64_t file_bytes(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// SQLite's own busy wait (its pauses of 1 to 100 ms) up to the service's
// busy timeout, counting that it waited.
int counted_busy_wait(void* tally_p, int count) {
  auto* tally = static_cast<WriterTally*>(tally_p);
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kCount = std::size(kPauses);
  int before = 0;
  for (int i = 0; i < std::min(count, kCount); i++) before += kPauses[i];
  if (count >= kCount) before += 100 * (count - kCount);
  const int pause = std::min(count < kCount ? kPauses[count] : 100, kUsageDbBusyMs - before);
  if (pause <= 0) return 0;
  if (count == 0) tally->waited++;
  tally->longest_wait_ms = std::max(tally->longest_wait_ms, before + pause);
  std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  return 1;
}

// The service's side, once a byte comes on `go_fd`: its busy timeout, no
// checkpoints of its own, a row every 100 ms until the pipe closes; the
// tally goes back on another. A read of its own, begun before the trim (a
// byte on `ready_fd` says so), keeps the log from starting over until the
// log is full, and 3 s after.
[[noreturn]] void writer_main(const fs::path& path, int64_t first_at, int go_fd, int ready_fd, int stop_fd,
                              int tally_fd) {
  WriterTally tally;
  char go = 0;
  if (::read(go_fd, &go, 1) != 1) ::_exit(1);
  auto db = Db::open(path, SQLITE_OPEN_READWRITE);
  auto reader = Db::open(path, SQLITE_OPEN_READONLY);
  if (db) {
    (void)db->exec("PRAGMA wal_autocheckpoint=0;");
    sqlite3_busy_handler(db->raw(), counted_busy_wait, &tally);
  }
  bool reading = reader && reader->exec("BEGIN") && reader->query_int64("SELECT COUNT(*) FROM usage_events");
  (void)!::write(ready_fd, "r", 1);
  const fs::path wal = path.string() + "-wal";
  int held_after_full = 0;
  pollfd pfd{stop_fd, POLLIN, 0};
  while (::poll(&pfd, 1, 100) == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    auto st = db ? db->exec(fmt::format("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, "
                                        "recorded_at) VALUES ('service.exe', 1, 1, {})",
                                        first_at + tally.written))
                 : Status(fail("not open"));
    tally.longest_ms = std::max(
        tally.longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    (st ? tally.written : tally.failed)++;
    if (!st)
      std::snprintf(tally.last_error, sizeof tally.last_error, "%s (code %d) after %.0f ms, waits %lld",
                    st.error().c_str(), sqlite3_extended_errcode(db->raw()),
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                    (long long)tally.waited);
    if (reading && file_bytes(wal) >= kUsageWalLimitBytes) tally.held_a_full_log = true;
    if (reading && tally.held_a_full_log && ++held_after_full == 30) reading = !reader->exec("COMMIT");
  }
  (void)!::write(tally_fd, &tally, sizeof tally);
  ::_exit(0);  // the parent's connections are not this process's to close
}

// The start-up trim over a renewal's worth of old rows while the service
// writes and reads beside it, from a process of its own, with every core
// kept busy by another program: the writes meet the batches' lock,
// none of them fails or is lost, and usage.db-wal stays within the service's
// limit and one batch, where a single transaction held every deleted page;
// while the read keeps a full log from starting over, the batches wait.
TEST_F(UsageDbTest, TheStartTrimGoesInBatchesBesideAWriter) {
  // Old rows; the log is full once 8,000 to 55,000 of them went (fewer in
  // small batches, which write more pages per row).
  constexpr int64_t kOld = 120'000;
  // A batch touches 330 to 530 pages here (the process index spreads them),
  // and the service adds its own rows meanwhile.
  constexpr int64_t kOneBatchBytes = 3 << 20;
  const int64_t cutoff = 1'750'000'000;

  // Forked first: memory this process fills later is not shared with the
  // child, which would make each write to it a page copy.
  int go_pipe[2], ready_pipe[2], stop_pipe[2], tally_pipe[2];
  // Not passed on to the programs started below: the writer sees its pipe
  // close.
  for (int* p : {go_pipe, ready_pipe, stop_pipe, tally_pipe}) ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int fd : {go_pipe[1], ready_pipe[0], stop_pipe[1], tally_pipe[0]}) ::close(fd);
    writer_main(db_path(), cutoff, go_pipe[0], ready_pipe[1], stop_pipe[0], tally_pipe[1]);
  }
  for (int fd : {go_pipe[0], ready_pipe[1], stop_pipe[0], tally_pipe[1]}) ::close(fd);
  {
    Db db = make_db();
    ASSERT_TRUE(
        db.exec(fmt::format("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {0}) "
                            "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                            "SELECT 'program_' || substr('00' || (i % 200), -3) || '.exe', 1, 1, {1} - {0} + i FROM n;",
                            kOld, cutoff)));
    ASSERT_TRUE(db.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  const fs::path wal = db_path().string() + "-wal";

  // Every core busy; each loop ends with this process, also when it is
  // killed. They stay in this session: the kernel shares the CPUs between
  // sessions first, so a loop in a session of its own would weigh as much
  // as this test and every test running beside it together.
  test::TempDir out;
  std::vector<std::unique_ptr<test::ChildProcess>> load;
  const std::string busy = fmt::format("while kill -0 {} 2>/dev/null; do :; done", ::getpid());
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); i++)
    load.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", busy},
                                                        std::vector<std::pair<std::string, std::string>>{},
                                                        out.path()));

  ASSERT_EQ(::write(go_pipe[1], "g", 1), 1);
  ::close(go_pipe[1]);
  char ready = 0;
  ASSERT_EQ(::read(ready_pipe[0], &ready, 1), 1);
  ::close(ready_pipe[0]);

  std::atomic<bool> done{false};
  std::atomic<int64_t> largest{0};
  std::thread sampler([&] {
    while (!done) {
      largest = std::max(largest.load(), file_bytes(wal));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  RetentionRun run(cutoff);
  usage_db_trim(run, real_clock());
  done = true;
  sampler.join();
  ::close(stop_pipe[1]);
  WriterTally tally;
  ASSERT_EQ(::read(tally_pipe[0], &tally, sizeof tally), static_cast<ssize_t>(sizeof tally));
  ::close(tally_pipe[0]);
  ::waitpid(writer, nullptr, 0);
  load.clear();

  EXPECT_EQ(tally.failed, 0) << tally.last_error;
  EXPECT_GT(tally.waited, 0);
  EXPECT_TRUE(tally.held_a_full_log);
  EXPECT_LE(largest.load(), kUsageWalLimitBytes + kOneBatchBytes);
  Db db = make_db();
  EXPECT_EQ(count(db, fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at < {}", cutoff)), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM usage_events WHERE process_name = 'service.exe'"), tally.written);
  RecordProperty("largest_wal_bytes", std::to_string(largest.load()));
  RecordProperty("longest_write_ms", std::to_string(tally.longest_ms));
  RecordProperty("writes_that_waited", std::to_string(tally.waited));
  RecordProperty("longest_wait_ms", std::to_string(tally.longest_wait_ms));
}

// A row written by a desktop connection that another process opened before
// `change`, through that connection as it is or through the file at the
// path (write_to_current_file): 1 committed, 0 refused because the file's
// names changed, -1 another failure.
int write_after(const std::function<void()>& change, bool through_path) {
  int ready[2], go[2], answer[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(answer) != 0) return -2;
  const pid_t child = ::fork();
  if (child == 0) {
    auto db = open_usage_db_readwrite();
    char c = db ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    const auto row = [](Db& to) { return to.exec("INSERT INTO system_info VALUES ('desktop', 'row', 1)"); };
    int result = -1;
    if (db && through_path) result = write_to_current_file(*db, usage_db_path(), row) ? 1 : -1;
    if (db && !through_path) result = row(*db) ? 1 : commit_refused_for_names(*db) ? 0 : -1;
    (void)!::write(answer[1], &result, sizeof result);
    if (db) *db = Db();  // closed through SQLite, as the program closes it
    ::_exit(0);
  }
  char c = 0;
  int result = -2;
  pollfd pfd{answer[0], POLLIN, 0};
  if (::read(ready[0], &c, 1) == 1 && c == 'y') {
    change();
    if (::write(go[1], &c, 1) == 1 && ::poll(&pfd, 1, 60'000) == 1) (void)!::read(answer[0], &result, sizeof result);
  }
  for (int fd : {ready[0], ready[1], go[0], go[1], answer[0], answer[1]}) ::close(fd);
  ::waitpid(child, nullptr, 0);
  return result;
}

int64_t desktop_rows(const fs::path& db) {
  auto open = Db::open(db, SQLITE_OPEN_READONLY);
  return open ? open->query_int64("SELECT COUNT(*) FROM system_info WHERE key = 'desktop'").value_or(-1) : -1;
}

// What happened to usage.db's names after a desktop connection opened: its
// commit goes through only while its file is still the one at the path with
// one name; once the path names another file, the write goes there.
TEST_F(UsageDbTest, ADesktopWriteCommitsOnlyIntoTheFileAtThePath) {
  test::TempDir elsewhere;
  const auto fresh = [&] {
    fs::remove_all(db_path().parent_path());
    make_db();
  };
  // The service's copy, as it puts a second name right.
  const auto replaced = [&] {
    fs::copy_file(db_path(), elsewhere / "copy.db", fs::copy_options::overwrite_existing);
    fs::rename(db_path(), elsewhere / "old.db");
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(db_path().string() + suffix);
    fs::rename(elsewhere / "copy.db", db_path());
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool through_path;
    int result;
    int64_t at_path;  // the desktop's rows in the file at the path after
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, false, 1, 1},
      {"a second name", [&] { fs::create_hard_link(db_path(), elsewhere / "backup.db"); }, false, 0, 0},
      {"a FIFO at its journal", [&] { ::mkfifo((db_path().string() + "-journal").c_str(), 0666); }, false, 0, 0},
      {"another file at the path", replaced, false, 0, 0},
      {"another file at the path, written through the path", replaced, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fs::remove(elsewhere / "backup.db");
    fs::remove(elsewhere / "old.db");
    EXPECT_EQ(write_after(c.change, c.through_path), c.result);
    fs::remove(db_path().string() + "-journal");
    EXPECT_EQ(desktop_rows(db_path()), c.at_path);
    if (fs::exists(elsewhere / "old.db")) { EXPECT_EQ(desktop_rows(elsewhere / "old.db"), 0); }
  }
}

// A member of the data group replaces the data folder with a link to a
// folder of theirs: the walk refuses it, and each usage command fails with
// the reason where it used to answer that nothing was recorded, every
// figure 0, as for a fresh install.
TEST(MembersLinkForTheDataFolder, EachUsageCommandFailsWithTheReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::DataDirFixture data;
  const fs::path folder = data.dir() / "data";
  const fs::path theirs = data.dir() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 100), 0);
  fs::create_directory_symlink(theirs, folder);
  ASSERT_EQ(::lchown(folder.c_str(), 65534, 100), 0);
  const auto refused = [&](const std::string& error) {
    EXPECT_NE(error.find(folder.string() + " is a link"), std::string::npos) << error;
  };

  auto system = make_system_network_usage();
  const int64_t now = 1'750'000'000;
  auto totals = plan_usage_totals(read_config(), *system, now, local_zone(), std::nullopt);
  ASSERT_FALSE(totals) << "This cycle " << totals->cycle_bytes;
  refused(totals.error());
  auto days = daily_usage_from_db(now, 7);
  ASSERT_FALSE(days);
  refused(days.error());
  auto latency = read_latency_history(std::nullopt);
  ASSERT_FALSE(latency);
  refused(latency.error());
  auto speed = read_speed_test_history(std::nullopt);
  ASSERT_FALSE(speed);
  refused(speed.error());
  FakeClock clock(now);
  MemoryRegistry registry;
  auto status = read_quota_and_pause_status(QuotaPauseEnv{registry, clock, nullptr, [] { return true; }});
  ASSERT_FALSE(status) << "used " << status->used_bytes;
  refused(status.error());
}

}  // namespace
}  // namespace brolt
