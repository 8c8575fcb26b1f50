#include <gtest/gtest.h>

#include <date/tz.h>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/service_log.h"
#include "common/shared_db.h"
#include "platform/folder_rights.h"
#include "platform/process_runner.h"
#include "platform/testing/memory_registry.h"
#include "service/pending_usage.h"
#include "service/service_steps.h"
#include "service/usage_db.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_db.h"
#include "tests/support/planted_db.h"
#include "tests/support/small_disk.h"
#include "tests/support/sqlite_locks.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

class UsageDbTest : public ::testing::Test {
 protected:
  void SetUp() override { set_service_log_echo(false); }
  void TearDown() override { set_service_log_echo(true); }
  test::DataDirFixture env_;
};

TEST_F(UsageDbTest, FreshFolderGetsWalDatabaseAndLogLine) {
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(fs::exists(usage_db_fixed_path()));
  EXPECT_NE(test::read_text(service_log_path()).find("SQLite database initialized. journal_mode=wal\n"),
            std::string::npos);
  for (const char* table : {"usage_events", "system_info", "ping_samples", "throughput_samples", "speed_test_results",
                            "data_savings_ledger"}) {
    auto st = db->prepare("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?1");
    st->bind_all(table);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_int64(0), 1) << table;
  }
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM sqlite_master WHERE name='idx_usage_events_rec_proc'"), 1);
}

TEST_F(UsageDbTest, ExistingTablesWithExtraColumnsOpenUnchanged) {
  {
    fs::create_directories(data_dir());
    auto db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE ping_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, ping_ms INTEGER NOT NULL, "
                 "jitter_ms INTEGER NOT NULL, recorded_at INTEGER NOT NULL, is_vpn INTEGER NOT NULL DEFAULT 0);"
                 "INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at, is_vpn) VALUES (10, 2, 5, 1);"));
  }
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(db->has_column("ping_samples", "is_vpn"));
  EXPECT_EQ(*db->query_int64("SELECT is_vpn FROM ping_samples"), 1);
}

TEST_F(UsageDbTest, OpenFailuresCarryTheirMessages) {
  fs::create_directories(usage_db_fixed_path());  // a directory where the file should be
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Failed to open SQLite db: " + usage_db_fixed_path().string() + " is not a regular file");

  fs::remove(usage_db_fixed_path());
  test::TempDir other;
  test::write_text(other / "real.db", "");
  fs::create_symlink(other / "real.db", usage_db_fixed_path());
  db = open_usage_db(usage_db_fixed_path());
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().starts_with("Failed to open SQLite db: ")) << db.error();
}

// A desktop writing in rollback mode holds its lock for a moment: the start
// waits for it, whether the lock keeps readers out (EXCLUSIVE) or only other
// writers (IMMEDIATE, as the desktop's lay-down took it), where SQLite fails
// the switch to WAL at once without its busy handler.
TEST_F(UsageDbTest, OpenWaitsForAnotherWritersLock) {
  ASSERT_TRUE(open_usage_db(usage_db_fixed_path()));
  for (const char* begin : {"BEGIN EXCLUSIVE", "BEGIN IMMEDIATE"}) {
    SCOPED_TRACE(begin);
    auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec(
        fmt::format("PRAGMA journal_mode=DELETE; {}; INSERT INTO system_info VALUES('{}','v',1);", begin, begin)));
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)other->exec("COMMIT");
    });
    auto db = open_usage_db(usage_db_fixed_path());
    release.join();
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(*db->query_int64("SELECT count(*) FROM system_info"), begin[6] == 'E' ? 1 : 2);
  }
}

TEST_F(UsageDbTest, RetentionDeletesStrictlyOlderRowsOfThreeTables) {
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db);
  const int64_t now = 2'000'000'000;
  const int64_t keep = now - kRetentionSeconds, drop = keep - 1;
  for (int64_t t : {keep, drop}) {
    db->prepare("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('a',1,1,?1)")
        ->bind_all(t)
        .run();
    db->prepare("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1,1,?1)")->bind_all(t).run();
    db->prepare("INSERT INTO throughput_samples (throughput_kbps, recorded_at) VALUES (1.0,?1)")->bind_all(t).run();
    db->prepare(
          "INSERT INTO speed_test_results (download_mbps, ping_ms, jitter_ms, throttle_status, recorded_at) "
          "VALUES (1.0,1,1,'x',?1)")
        ->bind_all(t)
        .run();
  }
  ASSERT_TRUE(prune_before(*db, keep));
  for (const char* table : {"usage_events", "ping_samples", "throughput_samples"}) {
    EXPECT_EQ(*db->query_int64(std::string("SELECT count(*) FROM ") + table), 1) << table;
    EXPECT_EQ(*db->query_int64(std::string("SELECT min(recorded_at) FROM ") + table), keep) << table;
  }
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM speed_test_results"), 2);
}

// What retention deletes of usage_events stays counted per program by the
// hour and by the day; hours no period reaches any more go at the start of a
// later run, the days stay.
TEST_F(UsageDbTest, RetentionKeepsDeletedBytesByHourAndByDay) {
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db);
  const int64_t h = 480'000 * 3600;  // a day's first hour
  for (auto [name, at] : std::initializer_list<std::pair<const char*, int64_t>>{
           {"a", h}, {"a", h + 10}, {"a", h + 3599}, {"b", h + 20}, {"a", h + 3600 + 5}})
    ASSERT_TRUE(db->prepare("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                            "VALUES (?1, 3, 4, ?2)")
                    ->bind_all(name, at)
                    .run());
  ASSERT_TRUE(prune_before(*db, h + 2 * 3600));
  auto rows = [&](const char* table) {
    std::vector<std::tuple<int64_t, std::string, int64_t, int64_t, int64_t>> out;
    auto st = db->prepare(fmt::format("SELECT * FROM {} ORDER BY 1, 2", table));
    while (*st->step())
      out.emplace_back(st->col_int64(0), st->col_text(1), st->col_int64(2), st->col_int64(3), st->col_int64(4));
    return out;
  };
  using Row = std::tuple<int64_t, std::string, int64_t, int64_t, int64_t>;
  const std::vector<Row> days = {{h / 86400, "a", 12, 16, h + 3605}, {h / 86400, "b", 3, 4, h + 20}};
  EXPECT_EQ(rows("pruned_usage_hours"),
            (std::vector<Row>{
                {h / 3600, "a", 9, 12, h + 3599}, {h / 3600, "b", 3, 4, h + 20}, {h / 3600 + 1, "a", 3, 4, h + 3605}}));
  EXPECT_EQ(rows("pruned_usage_days"), days);

  RetentionRun later(h + 3600 + kPrunedHoursKeptSeconds);
  ASSERT_TRUE(later.step(*db, 10));
  EXPECT_EQ(rows("pruned_usage_hours"), (std::vector<Row>{{h / 3600 + 1, "a", 3, 4, h + 3605}}));
  EXPECT_EQ(rows("pruned_usage_days"), days);
}

// The loop's retention in batches: the oldest rows first, a bounded number
// per step, table after table, until nothing before the cut-off is left.
TEST_F(UsageDbTest, RetentionBatchesDeleteTheOldestRowsFirst) {
  auto db = open_usage_db(usage_db_fixed_path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("BEGIN"));
  // Inserted newest first, so row ids and times run opposite ways.
  for (int64_t t = 1000; t > 0; t--) {
    db->prepare("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) VALUES ('a',1,1,?1)")
        ->bind_all(t)
        .run();
    if (t % 10 == 0)
      db->prepare("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at) VALUES (1,1,?1)")->bind_all(t).run();
  }
  ASSERT_TRUE(db->exec("COMMIT"));
  RetentionRun run(601);
  std::vector<int64_t> oldest;
  int steps = 0;
  for (;;) {
    auto more = run.step(*db, 70);
    ASSERT_TRUE(more) << more.error();
    steps++;
    oldest.push_back(*db->query_int64("SELECT MIN(recorded_at) FROM usage_events"));
    if (!*more) break;
  }
  // 600 usage rows in 70s (9 steps, the last one short), 60 pings in one,
  // and one for the empty third table.
  EXPECT_EQ(steps, 11);
  EXPECT_EQ(run.deleted(), 660);
  EXPECT_EQ(oldest.front(), 71);
  EXPECT_TRUE(std::is_sorted(oldest.begin(), oldest.end()));
  EXPECT_EQ(*db->query_int64("SELECT MIN(recorded_at) FROM usage_events"), 601);
  EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events"), 400);
  EXPECT_EQ(*db->query_int64("SELECT MIN(recorded_at) FROM ping_samples"), 610);
  EXPECT_FALSE(*run.step(*db, 70));  // done stays done
}

// The loop's checkpoints: none after a small write; one once the log is big
// enough or its oldest write a few minutes old; past a reader of an older
// state, a later try, not one at every gap. After one that took the whole
// log, the log starts over in that step, not in the next flush's commit.
TEST_F(UsageDbTest, LoopCheckpointsComeBySizeOrAgeAndStartTheLogOverThemselves) {
  using namespace std::chrono_literals;
  FakeClock clock;
  auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("PRAGMA user_version = 7"));
  LoopCheckpoints checkpoints(clock, CheckpointLimits{50, 300s, 15s});
  checkpoints.watch(*db);
  EXPECT_FALSE(checkpoints.step(*db));  // nothing written since

  auto flush = [&](int rows) {
    test::add_usage_rows(*db, rows, 1000);
    return checkpoints.log_pages();
  };
  const int64_t first = flush(10);
  EXPECT_GT(flush(10), first);  // appended
  clock.advance(299s);
  EXPECT_FALSE(checkpoints.step(*db));
  clock.advance(1s);
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_EQ(checkpoints.log_pages(), 1);  // the whole log copied, and started over by the commit of nothing
  EXPECT_FALSE(checkpoints.step(*db));

  // By size, at once. A reader keeps its older state: the rest waits.
  auto reader = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM usage_events;"));
  while (flush(200) < 50) {}
  clock.advance(15s);
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_GE(checkpoints.log_pages(), 50);
  clock.advance(14s);
  EXPECT_FALSE(checkpoints.step(*db));
  ASSERT_TRUE(reader->exec("COMMIT"));
  clock.advance(1s);
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_EQ(checkpoints.log_pages(), 1);

  EXPECT_EQ(*reader->query_int64("PRAGMA user_version"), 7);
  EXPECT_EQ(*reader->query_int64("SELECT COUNT(*) FROM usage_events"),
            *db->query_int64("SELECT COUNT(*) FROM usage_events"));
}

// Past a reader of an older state, a log that keeps growing (the
// retention's batches) is tried again once it grew by as much again, and a
// full one each second without a write, also when a reader that began after
// the last write let the checkpoint take it all but kept it from starting over.
TEST_F(UsageDbTest, AGrowingLogIsTriedAgainAndAFullOneEachSecond) {
  using namespace std::chrono_literals;
  FakeClock clock;
  auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
  ASSERT_TRUE(db) << db.error();
  LoopCheckpoints checkpoints(clock, CheckpointLimits{50, 300s, 15s, 200, 1s});
  checkpoints.watch(*db);
  auto grow_to = [&](int64_t pages) {
    while (checkpoints.log_pages() < pages) test::add_usage_rows(*db, 100, 1000);
  };
  auto reader = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);

  ASSERT_TRUE(reader->exec("BEGIN; SELECT COUNT(*) FROM usage_events;"));
  grow_to(50);
  EXPECT_TRUE(checkpoints.step(*db));
  const int64_t tried = checkpoints.log_pages();
  grow_to(tried + 10);
  EXPECT_FALSE(checkpoints.step(*db));
  grow_to(tried + 50);
  EXPECT_TRUE(checkpoints.step(*db));
  grow_to(200);
  EXPECT_TRUE(checkpoints.full());
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_FALSE(checkpoints.step(*db));
  clock.advance(1s);
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_TRUE(checkpoints.full());

  ASSERT_TRUE(reader->exec("COMMIT; BEGIN; SELECT COUNT(*) FROM usage_events;"));
  clock.advance(1s);
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_TRUE(checkpoints.full());  // the commit of nothing went on the end of the log
  clock.advance(1s);
  EXPECT_TRUE(checkpoints.step(*db));
  ASSERT_TRUE(reader->exec("COMMIT"));
  EXPECT_FALSE(checkpoints.step(*db));
  clock.advance(1s);
  EXPECT_TRUE(checkpoints.step(*db));
  EXPECT_EQ(checkpoints.log_pages(), 1);
  EXPECT_FALSE(checkpoints.step(*db));
}

// Another program's connection to usage.db (read-only unless `flags` say
// otherwise), kept open in a child process. Each request ('r' read, 'b'
// begin a read transaction and read, 'c' read and commit it) answers the sum
// and the count of the rows recorded from `since` on; {-1, -1} when the read
// failed.
class ReaderProcess {
 public:
  ReaderProcess(const fs::path& db, int64_t since, int flags = SQLITE_OPEN_READONLY) {
    if (::pipe(ask_) != 0 || ::pipe(answer_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(db, since, flags);
    ::close(ask_[0]);
    ::close(answer_[1]);
  }
  ~ReaderProcess() {
    ::close(ask_[1]);
    ::close(answer_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  std::pair<int64_t, int64_t> ask(char what) {
    int64_t reply[2] = {-2, -2};
    pollfd pfd{answer_[0], POLLIN, 0};
    if (pid_ > 0 && ::write(ask_[1], &what, 1) == 1 && ::poll(&pfd, 1, 60'000) == 1 &&
        ::read(answer_[0], reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
      reply[0] = reply[1] = -2;
    return {reply[0], reply[1]};
  }

 private:
  [[noreturn]] void serve(const fs::path& path, int64_t since, int flags) {
    ::close(ask_[1]);
    ::close(answer_[0]);
    auto db = Db::open(path, flags);
    char what = 0;
    while (::read(ask_[0], &what, 1) == 1) {
      int64_t reply[2] = {-1, -1};
      if (db && (what != 'b' || db->exec("BEGIN"))) {
        if (auto st = db->prepare("SELECT COALESCE(SUM(bytes_sent), 0), COUNT(*) FROM usage_events "
                                  "WHERE recorded_at >= ?1")) {
          st->bind_all(since);
          if (auto row = st->step(); row && *row) reply[0] = st->col_int64(0), reply[1] = st->col_int64(1);
        }
        if (what == 'c' && !db->exec("COMMIT")) reply[0] = reply[1] = -1;
      }
      if (::write(answer_[1], reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
    }
    if (db) *db = Db();  // closed through SQLite, as a program closes it
    ::_exit(0);          // nothing of the test's to close or report from here
  }
  pid_t pid_ = -1;
  int ask_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
};

// A renewal's retention on a file, deleting about 78 MiB worth of log:
// usage.db-wal is back under its limit at the end, also once the service's
// connection has closed while another program keeps its own open. That
// program reads the same sums between the batches; while it holds a read
// transaction the batches stop at a full log rather than grow it, and go on
// once it ends.
TEST_F(UsageDbTest, ARetentionLeavesASmallLogWhileAnotherProgramReads) {
  using namespace std::chrono_literals;
  constexpr int64_t kJan1 = 1'735'689'600, kFeb1 = 1'738'368'000, kMar1 = 1'740'787'200;
  fs::create_directories(data_dir());
  test::write_text(config_path(), R"({"reset_day": 1})");
  const fs::path path = usage_db_fixed_path();
  {
    auto db = open_usage_db(path);
    ASSERT_TRUE(db) << db.error();
    // 200 programs with wide names, a row a minute each; then 2,000 rows to keep.
    ASSERT_TRUE(db->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
        "SELECT 'program_' || substr('00' || (i % 200), -3) || hex(zeroblob(50)), 1, 2, {} + i / 200 * 60 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
        "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
        "SELECT 'program', i, 0, {} + i * 60 FROM n;",
        kJan1, kFeb1)));
  }
  auto wal_bytes = [&] {
    std::error_code ec;
    const auto n = fs::file_size(path.string() + "-wal", ec);
    return ec ? int64_t{0} : static_cast<int64_t>(n);
  };
  const std::pair<int64_t, int64_t> kept{1999 * 1000, 2000};

  // Forked before the service's steps start any thread.
  ReaderProcess reader(path, kFeb1);
  ASSERT_EQ(reader.ask('r'), kept);
  FakeClock clock(kMar1 + 300);
  // The newest row is weeks old: only a clock known right prunes at once.
  clock.set_synchronized(true);
  MemoryRegistry registry;
  {
    ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
    ASSERT_TRUE(steps.start_before_timers());
    auto old_rows = [&] {
      return steps.db()
          .query_int64(fmt::format("SELECT COUNT(*) FROM usage_events WHERE recorded_at < {}", kFeb1))
          .value_or(-1);
    };
    steps.retention();
    for (int i = 0; i < 5 && steps.background_step(); i++) ASSERT_EQ(reader.ask('r'), kept);

    ASSERT_EQ(reader.ask('b'), kept);
    while (steps.background_step()) ASSERT_EQ(reader.ask('r'), kept);
    const int64_t waiting = old_rows();
    EXPECT_GT(waiting, 0);
    clock.advance(1s);
    while (steps.background_step()) {}
    EXPECT_EQ(old_rows(), waiting);

    ASSERT_EQ(reader.ask('c'), kept);
    clock.advance(1s);
    while (steps.background_step()) ASSERT_EQ(reader.ask('r'), kept);
    EXPECT_EQ(old_rows(), 0);
    EXPECT_LE(wal_bytes(), kUsageWalLimitBytes);
    EXPECT_TRUE(steps.shutdown());
  }
  EXPECT_LE(wal_bytes(), kUsageWalLimitBytes);
  EXPECT_EQ(reader.ask('r'), kept);
}

// The cut-off is the start of the previous billing cycle, never later than
// 14 days back; a clock before 1970 counts as 1970.
TEST(RetentionCutoff, IsThePreviousCyclesStart) {
  const date::time_zone* utc = date::locate_zone("UTC");
  // Now is 2033-05-18 03:33 UTC.
  EXPECT_EQ(retention_cutoff(2'000'000'000, 18, utc), 1'997'395'200);  // the cycle began today: from 2033-04-18
  EXPECT_EQ(retention_cutoff(2'000'000'000, 19, utc), 1'994'803'200);  // from 2033-03-19
  EXPECT_EQ(retention_cutoff(-5, 1, utc), -2'678'400);                 // 1969-12-01
}

// What the loop does with a usage.db it cannot use: kept aside under a dated
// name with its companions, and a new database in its place. What a link
// leads to stays as it was.
TEST_F(UsageDbTest, UnusableDatabaseIsMovedAsideAndReplaced) {
  std::vector<test::PlantedDb> cases = {
      {"random bytes",
       [](const fs::path& p, const fs::path&) {
         std::string junk(8192, '\0');
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
         test::write_text(p, junk);
         test::write_text(fs::path(p.string() + "-wal"), "junk wal");
       },
       "file is not a database"},
  };
  for (const auto& c : test::planted_dbs())
    if (!c.service_keeps_db) cases.push_back(c);
  FakeClock clock(1'750'000'000);  // 2025-06-15 15:06:40 UTC
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    test::TempDir elsewhere;
    c.plant(usage_db_fixed_path(), elsewhere.path());
    const auto untouched = test::folder_contents(elsewhere.path());
    auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
    const fs::path aside = data_dir() / "usage.db.corrupt-20250615T150640Z";
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)) || fs::exists(fs::symlink_status(aside.string() + "-wal")));
    const std::string log = test::read_text(service_log_path());
    EXPECT_NE(log.find("] Database init failed: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("moved aside as usage.db.corrupt-20250615T150640Z, starting a new database."), std::string::npos)
        << log;
    EXPECT_EQ(test::folder_contents(elsewhere.path()), untouched);
    fs::remove(service_log_path());
  }
}

// The planted entries the desktop refuses that cost the service's start no
// database: it opens with what the file holds, the entry put right.
TEST_F(UsageDbTest, PlantedNamesBesideTheFileAreSetRightAndTheFileKept) {
  FakeClock clock(1'750'000'000);
  for (const auto& c : test::planted_dbs()) {
    if (!c.service_keeps_db) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    test::TempDir elsewhere;
    c.plant(usage_db_fixed_path(), elsewhere.path());
    const auto untouched = test::folder_contents(elsewhere.path());
    auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(db->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
    const std::string log = test::read_text(service_log_path());
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("starting a new database"), std::string::npos) << log;
    EXPECT_EQ(test::folder_contents(elsewhere.path()), untouched);
    // Somebody's own rows came along with the second name.
    if (fs::exists(elsewhere / "own.db")) { EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM notes").value_or(-1), 1); }
    fs::remove(service_log_path());
  }
}

// What the loop's start reads from the log of a sound usage.db: 1,000 rows
// in the file and 1,000 more in the write-ahead log, 41,000,000,000 bytes in
// all, recorded an hour ago by "seeded.exe".
constexpr int64_t kSeededBytes = 41'000'000'000;
void seed_file_and_log(const fs::path& path, int64_t now) {
  auto db = open_usage_db(path);
  ASSERT_TRUE(db) << db.error();
  const std::string rows = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
      "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
      "SELECT 'seeded.exe', 500000, 20000000, {} + i FROM n;",
      now - 3600);
  ASSERT_TRUE(db->exec(rows));
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  ASSERT_TRUE(db->exec(rows));
  // The log keeps the second half past the close.
  sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// A writer in rollback mode that dies in the middle of `change`, part of it
// already in the file: its journal is hot.
void die_mid_transaction(const fs::path& db, const std::string& change) {
  {
    auto own = Db::open(db, SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(own && own->exec("PRAGMA journal_mode=DELETE;"));
  }
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto w = Db::open(db, SQLITE_OPEN_READWRITE);
    if (w) (void)w->exec("PRAGMA cache_size=2; BEGIN; " + change);
    ::_exit(0);
  }
  EXPECT_EQ(::waitpid(writer, nullptr, 0), writer);
}

// The seeded rows as a fresh connection counts them: their bytes and count.
std::pair<int64_t, int64_t> seeded_rows(const fs::path& path) {
  auto db = Db::open(path, SQLITE_OPEN_READONLY);
  if (!db) return {-1, -1};
  auto st = db->prepare(
      "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0), COUNT(*) FROM usage_events "
      "WHERE process_name = 'seeded.exe'");
  if (!st || !st->step().value_or(false)) return {-1, -1};
  return {st->col_int64(0), st->col_int64(1)};
}

// The log and index of the database at `db` taken into the file and
// removed, by the close of the last connection.
void take_log_in(const fs::path& db) {
  auto own = Db::open(db, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(own && own->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
}

// Another database's sound log of a few pages, left in `dir` without its
// index: other.db-wal.
fs::path other_database_log(const fs::path& dir) {
  auto other = Db::open(dir / "other.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(other && other->exec("PRAGMA journal_mode=WAL; CREATE TABLE notes (t TEXT); "
                                   "INSERT INTO notes VALUES ('somebody''s notes');"));
  if (other) sqlite3_db_config(other->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  other = fail("closed");
  fs::remove(dir / "other.db-shm");
  return dir / "other.db-wal";
}

// Events on watched files, read once the program that might cause them has
// ended (the kernel queues them as the calls happen).
class FileWatch {
 public:
  FileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FileWatch() { ::close(fd_); }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  bool add(const fs::path& path, uint32_t events) { return ::inotify_add_watch(fd_, path.c_str(), events) >= 0; }
  // How many of the watched events happened (a lost queue counts as one).
  int seen() {
    alignas(inotify_event) char buf[4096];
    int n = 0;
    for (ssize_t len; (len = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        n += (ev->mask & ~IN_IGNORED) != 0;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

// A wrong name beside a sound usage.db, as the real service's loop meets it
// at its start: the loop starts, the decision's used figure counts every
// row, those in the log too, and nothing reaches the planted entry (watched
// by the kernel: a FIFO is never opened, a link's target never opened, a
// second name never written; the copy holds the old file's write lock
// through a read-write connection, whose close is no write).
TEST_F(UsageDbTest, TheLoopStartsOnEveryRowPastAWrongNameBesideIt) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  constexpr uint32_t kWritten = IN_MODIFY;
  constexpr uint32_t kOpened = IN_OPEN | IN_ACCESS | IN_CLOSE_WRITE | kWritten;
  struct Planted {
    fs::path watched;  // the file that must see none of `events`
    uint32_t events;
  };
  struct Case {
    const char* name;
    std::function<Planted(const fs::path& db, const fs::path& elsewhere)> plant;
    const char* log_line;
    // Where the entry is set aside alone, by the start of its name, and its kind.
    const char* aside;
    fs::file_type kind;
  };
  const auto fifo = [](const fs::path& p) {
    EXPECT_EQ(::mkfifo(p.c_str(), 0666), 0) << p;
    return p;
  };
  const std::vector<Case> cases = {
      {"a second name of usage.db (an administrator's backup)",
       [](const fs::path& db, const fs::path& elsewhere) {
         fs::create_hard_link(db, elsewhere / "usage-backup.db");
         return Planted{elsewhere / "usage-backup.db", kWritten};
       },
       "usage.db has 2 links); its rows were copied into a file of its own", nullptr, fs::file_type::none},
      {"a second name of usage.db with a journal to play back",
       [](const fs::path& db, const fs::path& elsewhere) {
         die_mid_transaction(db, "UPDATE usage_events SET bytes_received = 0;");
         EXPECT_GT(fs::file_size(db.string() + "-journal"), 0u);
         fs::create_hard_link(db, elsewhere / "usage-backup.db");
         return Planted{elsewhere / "usage-backup.db", kWritten};
       },
       "usage.db has 2 links); its bytes were copied into a file of its own", nullptr, fs::file_type::none},
      {"a second name of its log",
       [](const fs::path& db, const fs::path& elsewhere) {
         fs::create_hard_link(db.string() + "-wal", elsewhere / "log-backup");
         return Planted{elsewhere / "log-backup", kWritten};
       },
       "usage.db-wal has 2 links); the ", nullptr, fs::file_type::none},
      {"an administrator's cp -al of the folder",
       [](const fs::path& db, const fs::path& elsewhere) {
         fs::create_directory(elsewhere / "backup");
         for (const char* name : {"usage.db", "usage.db-wal", "usage.db-shm"})
           fs::create_hard_link(db.parent_path() / name, elsewhere / "backup" / name);
         return Planted{elsewhere / "backup" / "usage.db", kWritten};
       },
       "usage.db has 2 links); its rows were copied into a file of its own", nullptr, fs::file_type::none},
      {"a second name of its journal, which a writer left mid-transaction",
       [](const fs::path& db, const fs::path& elsewhere) {
         die_mid_transaction(db, "UPDATE usage_events SET bytes_received = 0;");
         fs::create_hard_link(db.string() + "-journal", elsewhere / "journal-backup");
         return Planted{elsewhere / "journal-backup", kWritten};
       },
       "usage.db-journal has 2 links); the ", nullptr, fs::file_type::none},
      {"a member's sparse file linked in as the log",
       [](const fs::path& db, const fs::path& elsewhere) {
         {
           auto own = Db::open(db, SQLITE_OPEN_READWRITE);  // its close takes the log in and removes it
           EXPECT_TRUE(own && own->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
         }
         test::write_text(elsewhere / "sparse", "no log at all");
         fs::resize_file(elsewhere / "sparse", 64u << 20);
         fs::create_hard_link(elsewhere / "sparse", db.string() + "-wal");
         return Planted{elsewhere / "sparse", kWritten};
       },
       "usage.db-wal has 2 links; no log of usage.db); moved aside as usage.db-wal.corrupt-", "usage.db-wal.corrupt-",
       fs::file_type::regular},
      {"another database's sound log linked in as the log",
       [&](const fs::path& db, const fs::path& elsewhere) {
         take_log_in(db);
         fs::create_hard_link(other_database_log(elsewhere), db.string() + "-wal");
         return Planted{elsewhere / "other.db-wal", kWritten};
       },
       "usage.db-wal has 2 links; no log of usage.db: playing it back would cut usage.db from ",
       "usage.db-wal.corrupt-", fs::file_type::regular},
      {"another database's sound log moved in as the log",
       [&](const fs::path& db, const fs::path& elsewhere) {
         take_log_in(db);
         fs::rename(other_database_log(elsewhere), db.string() + "-wal");
         return Planted{db.string() + "-wal", kWritten};
       },
       "usage.db-wal cannot be used (no log of usage.db: playing it back would cut usage.db from ",
       "usage.db-wal.corrupt-", fs::file_type::regular},
      {"a journal's header alone linked in",
       [](const fs::path& db, const fs::path& elsewhere) {
         // Played back, it would cut the file to nothing.
         std::string header(512, '\0');
         const unsigned char start[28] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7, 0, 0, 0, 0, 0,  0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    2, 0, 0, 0, 16, 0};
         std::memcpy(header.data(), start, sizeof start);
         test::write_text(elsewhere / "journal", header);
         fs::create_hard_link(elsewhere / "journal", db.string() + "-journal");
         return Planted{elsewhere / "journal", kWritten};
       },
       "usage.db-journal has 2 links; no log of usage.db: a journal's header without a record to play back); "
       "moved aside as usage.db-journal.corrupt-",
       "usage.db-journal.corrupt-", fs::file_type::regular},
      {"a second name of its index",
       [](const fs::path& db, const fs::path& elsewhere) {
         fs::create_hard_link(db.string() + "-shm", elsewhere / "index");
         return Planted{elsewhere / "index", kWritten};
       },
       "usage.db-shm has 2 links; an index SQLite rebuilds); moved aside as usage.db-shm.corrupt-",
       "usage.db-shm.corrupt-", fs::file_type::regular},
      {"a FIFO at -journal",
       [&](const fs::path& db, const fs::path&) {
         return Planted{fifo(db.string() + "-journal"), kOpened};
       },
       "usage.db-journal is not a regular file); moved aside as usage.db-journal.corrupt-", "usage.db-journal.corrupt-",
       fs::file_type::fifo},
      {"a link at -wal, the log taken into the file first",
       [](const fs::path& db, const fs::path& elsewhere) {
         {
           auto own = Db::open(db, SQLITE_OPEN_READWRITE);  // its close takes the log in and removes it
           EXPECT_TRUE(own && own->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
         }
         test::write_text(elsewhere / "notes.txt", "somebody's notes");
         fs::create_symlink(elsewhere / "notes.txt", db.string() + "-wal");
         return Planted{elsewhere / "notes.txt", kOpened};
       },
       "usage.db-wal is a link, not followed); moved aside as usage.db-wal.corrupt-", "usage.db-wal.corrupt-",
       fs::file_type::symlink},
      {"a FIFO at -shm",
       [&](const fs::path& db, const fs::path&) {
         fs::remove(db.string() + "-shm");
         return Planted{fifo(db.string() + "-shm"), kOpened};
       },
       "usage.db-shm is not a regular file); moved aside as usage.db-shm.corrupt-", "usage.db-shm.corrupt-",
       fs::file_type::fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    test::write_text(config_path(), fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})",
                                                test::reset_day_away_from_today()));
    const fs::path path = usage_db_fixed_path();
    seed_file_and_log(path, now);
    ASSERT_EQ(seeded_rows(path), std::pair(kSeededBytes, int64_t{2000}));
    test::TempDir elsewhere;
    const Planted planted = c.plant(path, elsewhere.path());
    const FileStamp before = file_stamp(planted.watched);
    struct stat planted_st {};
    ASSERT_EQ(::lstat(planted.watched.c_str(), &planted_st), 0);
    const auto untouched = test::folder_contents(elsewhere.path());
    FileWatch watch;
    ASSERT_TRUE(watch.add(planted.watched, planted.events));

    test::TempDir out;
    test::ChildProcess loop({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
    const auto log = [] { return test::read_text(service_log_path()); };
    const bool decided = test::eventually([&] { return log().find("Quota Telemetry: used=") != std::string::npos; },
                                          std::chrono::seconds(60));
    loop.signal(SIGTERM);
    EXPECT_EQ(loop.wait(std::chrono::seconds(60)), 0) << loop.err();
    ASSERT_TRUE(decided) << log();

    EXPECT_NE(log().find("Quota Telemetry: used=38.18 GB / quota=100.00 GB"), std::string::npos) << log();
    EXPECT_NE(log().find(c.log_line), std::string::npos) << log();
    EXPECT_EQ(log().find("starting a new database"), std::string::npos) << log();
    EXPECT_EQ(seeded_rows(path), std::pair(kSeededBytes, int64_t{2000}));
    EXPECT_TRUE(check_shared_db_files(path)) << check_shared_db_files(path).error();
    EXPECT_EQ(watch.seen(), 0);
    if (planted.watched.parent_path() == elsewhere.path()) { EXPECT_EQ(file_stamp(planted.watched), before); }
    EXPECT_EQ(test::folder_contents(elsewhere.path()), untouched);
    int aside = 0, temporary = 0;
    for (const auto& e : fs::directory_iterator(data_dir())) {
      const std::string name = e.path().filename().string();
      const bool set_aside = c.aside && name.starts_with(c.aside) && e.symlink_status().type() == c.kind;
      aside += set_aside;
      temporary += name.find(".new-") != std::string::npos;
      // A planted file goes aside itself, never a copy of it.
      struct stat st {};
      if (set_aside && c.kind == fs::file_type::regular) {
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, planted_st.st_ino);
      }
    }
    EXPECT_EQ(aside, c.aside ? 1 : 0);
    EXPECT_EQ(temporary, 0);
  }
}

// What a power loss can leave: SQLite never syncs its index, while a new
// log's header is synced at its first commit, so the index on disk can be
// an older log's. No program holds it, so SQLite's own open rebuilds it from
// the log and keeps the log's rows: the start keeps them too.
TEST_F(UsageDbTest, AnIndexOlderThanItsLogAfterACrashCostsNoRow) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const fs::path path = usage_db_fixed_path();
  test::TempDir elsewhere;
  {
    auto db = open_usage_db(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec("PRAGMA wal_autocheckpoint=0; INSERT INTO usage_events (process_name, bytes_sent, "
                 "bytes_received, recorded_at) VALUES ('older.exe', 1, 1, 1);"));
    fs::copy_file(path.string() + "-shm", elsewhere / "older-shm");
    // The log starts over under new salts, and 100 rows are committed to it.
    ASSERT_TRUE(db->exec(fmt::format(
        "PRAGMA wal_checkpoint(TRUNCATE); WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
        "99) INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) SELECT 'seeded.exe', 1, "
        "1, {} + i FROM n;",
        now - 3600)));
    sqlite3_db_config(db->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  fs::copy_file(elsewhere / "older-shm", path.string() + "-shm", fs::copy_options::overwrite_existing);
  ASSERT_FALSE(test::shm_lock_holder(path));
  // SQLite's own open of the same state, elsewhere.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::copy_file(path.string() + suffix, elsewhere / (std::string("copy.db") + suffix));
  EXPECT_EQ(seeded_rows(elsewhere / "copy.db"), std::pair(int64_t{200}, int64_t{100}));

  FakeClock clock(now);
  auto db = open_loop_usage_db(path, clock);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM usage_events WHERE process_name = 'seeded.exe'").value_or(-1), 100);
  const std::string log = test::read_text(service_log_path());
  EXPECT_EQ(log.find("no log of usage.db"), std::string::npos) << log;
  EXPECT_EQ(log.find("moved aside"), std::string::npos) << log;
}

// The desktop's connection opened before usage.db, or its log, got a second
// name stays on the old file while the service copies it: it still reads
// there, and its close (through SQLite, in another process) takes nothing
// from the new log nor from the service's writes since. A log in use is
// never copied on its own: the connection's view of the file would part
// from the service's.
TEST_F(UsageDbTest, AConnectionLeftOnTheOldFileCostsTheCopyNothing) {
  const int64_t now = 1'750'000'000;
  const fs::path path = usage_db_fixed_path();
  for (const char* linked : {"", "-wal"}) {
    SCOPED_TRACE(std::string("usage.db") + linked);
    fs::remove_all(data_dir());
    seed_file_and_log(path, now);
    const std::pair<int64_t, int64_t> seeded{int64_t{2000} * 500000, 2000};
    // Forked before this process opens a connection.
    std::optional<ReaderProcess> desktop;
    desktop.emplace(path, 0, SQLITE_OPEN_READWRITE);
    ASSERT_EQ(desktop->ask('r'), seeded);
    test::TempDir elsewhere;
    fs::create_hard_link(path.string() + linked, elsewhere / "backup");
    const FileStamp backup = file_stamp(elsewhere / "backup");

    FakeClock clock(now);
    auto db = open_loop_usage_db(path, clock);
    ASSERT_TRUE(db) << db.error();
    const std::string log = test::read_text(service_log_path());
    EXPECT_NE(log.find(fmt::format("usage.db{} has other names", linked)), std::string::npos) << log;
    EXPECT_NE(log.find("rows were copied into a file of its own"), std::string::npos) << log;
    // In the new log alone (the loop's connection does not checkpoint by itself).
    ASSERT_TRUE(
        db->exec(fmt::format("INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                             "VALUES ('service.exe', 7, 0, {})",
                             now)));
    EXPECT_EQ(desktop->ask('r'), seeded);  // the old file
    desktop.reset();                       // its connection closes, the last one on the old file

    EXPECT_TRUE(fs::exists(path.string() + "-wal"));
    EXPECT_EQ(test::shm_lock_holder(path), ::getpid());
    auto fresh = Db::open(path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->query_int64("SELECT SUM(bytes_sent) FROM usage_events").value_or(-1), seeded.first + 7);
    ASSERT_TRUE(db->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
    EXPECT_TRUE(checkpoint_usage_db(*db));
    EXPECT_EQ(fresh->query_int64("SELECT COUNT(*) FROM usage_events").value_or(-1), seeded.second + 1);
    EXPECT_FALSE(db->damaged());
    EXPECT_EQ(file_stamp(elsewhere / "backup"), backup);
    fs::remove(service_log_path());
  }
}

// seed_file_and_log with 6 MiB more in a table of their own, so the copy
// takes several steps.
void seed_large_file_and_log(const fs::path& path, int64_t now) {
  {
    auto db = open_usage_db(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec("CREATE TABLE filler (b BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1499) "
                 "INSERT INTO filler SELECT randomblob(4000) FROM n;"
                 "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  seed_file_and_log(path, now);
}

// The service killed at each step of copying a usage.db with a second name
// into a file of its own, a desktop connection to the old file open in
// another process: the next start finds every row, those the log held
// included, in a sound file, removes what the copy left, and never writes
// the other name.
TEST_F(UsageDbTest, ACopyKilledAtAnyStepLosesNoRow) {
  const int64_t now = 1'750'000'000;
  FakeClock clock(now);
  const fs::path path = usage_db_fixed_path();
  for (DbCopyStep step : {DbCopyStep::Copying, DbCopyStep::Copied, DbCopyStep::Renamed, DbCopyStep::NamesCleared}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove_all(data_dir());
    seed_large_file_and_log(path, now);
    ASSERT_EQ(seeded_rows(path), std::pair(kSeededBytes, int64_t{2000}));
    test::TempDir elsewhere;
    fs::create_hard_link(path, elsewhere / "usage-backup.db");
    const FileStamp backup = file_stamp(elsewhere / "usage-backup.db");
    std::optional<ReaderProcess> desktop;
    desktop.emplace(path, 0, SQLITE_OPEN_READWRITE);
    ASSERT_EQ(desktop->ask('r').second, 2000);

    const pid_t service = ::fork();
    if (service == 0) {
      set_db_copy_step_hook([step](DbCopyStep at) {
        if (at == step) ::raise(SIGKILL);
      });
      (void)open_loop_usage_db(path, clock);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(service, &status, 0), service);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";

    // The next start.
    fs::remove(service_log_path());
    auto db = open_loop_usage_db(path, clock);
    ASSERT_TRUE(db) << db.error();
    auto rows = db->prepare(
        "SELECT COALESCE(SUM(bytes_sent + bytes_received), 0), COUNT(*) FROM usage_events "
        "WHERE process_name = 'seeded.exe'");
    ASSERT_TRUE(rows && rows->step().value_or(false));
    EXPECT_EQ(std::pair(rows->col_int64(0), rows->col_int64(1)), std::pair(kSeededBytes, int64_t{2000}));
    rows = Stmt();
    EXPECT_FALSE(db->find_damage());
    EXPECT_EQ(db->query_int64("SELECT COUNT(*) FROM filler").value_or(-1), 1500);
    const std::string log = test::read_text(service_log_path());
    const bool left = step == DbCopyStep::Copying || step == DbCopyStep::Copied;
    EXPECT_EQ(log.find("left by a copy of usage.db that did not finish") != std::string::npos, left) << log;
    // Before the rename the old file is still at the path and copied again.
    EXPECT_EQ(log.find("its rows were copied into a file of its own") != std::string::npos, left) << log;
    for (const auto& e : fs::directory_iterator(data_dir()))
      EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
    EXPECT_TRUE(check_shared_db_files(path)) << check_shared_db_files(path).error();
    EXPECT_EQ(file_stamp(elsewhere / "usage-backup.db"), backup);

    // The desktop's connection still reads the old file, and its close
    // costs the new one nothing.
    EXPECT_EQ(desktop->ask('r').second, 2000);
    desktop.reset();
    *db = Db();
    EXPECT_EQ(seeded_rows(path), std::pair(kSeededBytes, int64_t{2000}));
  }
}

// Between the copy taking the path and the old companions' names going, the
// copy is locked: a connection another program opens on the path then waits
// for the names, and so never reads the new file through the old log and
// index laid over it.
TEST_F(UsageDbTest, AConnectionOpenedAsTheCopyTakesThePathWaitsForItsNames) {
  const int64_t now = 1'750'000'000;
  FakeClock clock(now);
  const fs::path path = usage_db_fixed_path();
  seed_file_and_log(path, now);
  test::TempDir elsewhere;
  fs::create_hard_link(path, elsewhere / "usage-backup.db");
  int renamed[2], go[2];
  ASSERT_EQ(::pipe(renamed), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t service = ::fork();
  if (service == 0) {
    ::close(renamed[0]);
    ::close(go[1]);
    set_db_copy_step_hook([&](DbCopyStep at) {
      char c = 'r';
      if (at == DbCopyStep::Renamed && ::write(renamed[1], &c, 1) == 1) (void)!::read(go[0], &c, 1);
    });
    ::_exit(open_loop_usage_db(path, clock) ? 0 : 1);
  }
  ::close(renamed[1]);
  ::close(go[0]);
  // The service goes on when this process ends, whatever fails first.
  struct Go {
    int fd;
    ~Go() { ::close(fd); }
  } go_on{go[1]};
  char c = 0;
  pollfd pfd{renamed[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60'000), 1);
  ASSERT_EQ(::read(renamed[0], &c, 1), 1);
  {
    auto desktop = Db::open(path, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(desktop->busy_timeout(300));
    auto rows = desktop->query_int64("SELECT COUNT(*) FROM usage_events");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), "database is locked");
  }
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = -1;
  ASSERT_EQ(::waitpid(service, &status, 0), service);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(renamed[0]);
  EXPECT_EQ(seeded_rows(path), std::pair(kSeededBytes, int64_t{2000}));
  EXPECT_TRUE(check_shared_db_files(path)) << check_shared_db_files(path).error();
}

// An administrator's `ln` of usage.db while the loop runs, on a disk without
// room for a copy: the loop goes on without a database of its own. What it
// counts waits in the pending-usage file, its figures come from the file as
// it is, nothing is written into the file with the other name, and one line
// says so however often it tries. With room again the next flush makes the
// copy, and every row counts.
TEST_F(UsageDbTest, WithoutRoomForACopyTheLoopKeepsItsUsageUntilThereIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  test::SmallDisk disk(data_dir(), 24u << 20);
  if (!disk.failure().empty()) GTEST_SKIP() << disk.failure();
  using namespace std::chrono_literals;
  const int64_t now = 1'750'000'000;  // 2025-06-15, the rows an hour before
  test::write_text(config_path(), R"({"quota_bytes":107374182400,"reset_day":1})");
  seed_large_file_and_log(usage_db_fixed_path(), now);
  FakeClock clock(now);
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  ASSERT_TRUE(steps.own_db());
  steps.start_after_timers();

  const fs::path backup = data_dir() / "backup" / "usage.db";
  fs::create_directories(backup.parent_path());
  fs::create_hard_link(usage_db_fixed_path(), backup);
  const FileStamp untouched = file_stamp(backup);
  const fs::path filler = data_dir() / "filler";
  test::write_text(filler, std::string(test::free_bytes_at(data_dir()) - (1u << 20), 'x'));

  const auto count = [&] {
    steps.capture().deltas().add("kept.exe", TrafficDirection::Receive, 1000);
    clock.advance(15s);
    steps.usage_flush(15);
  };
  const auto every_step = [&] {
    steps.database_names();
    steps.latency_burst();
    steps.outage_cycle();
    steps.idle_gate();
    steps.decision_engine();
    steps.retention();
    for (int i = 0; i < 100 && steps.background_step(); ++i) {}
  };
  for (int i = 0; i < 5; ++i) {
    every_step();
    count();
    // Other programs' files come and go: the bytes free differ at each try.
    fs::resize_file(filler, fs::file_size(filler) - (64u << 10));
  }
  EXPECT_FALSE(steps.own_db());
  std::string log = test::read_text(service_log_path());
  size_t lines = 0;
  for (size_t at = log.find("cannot be the service's own for now"); at != std::string::npos;
       at = log.find("cannot be the service's own for now", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(log.find("Database init failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("still cannot be the service's own"), std::string::npos) << log;
  EXPECT_NE(log.find(" bytes are needed and "), std::string::npos) << log;
  EXPECT_EQ(log.find("Decision engine error"), std::string::npos) << log;
  EXPECT_NE(log.find("Quota Telemetry: used=38.18 GB / quota=100.00 GB"), std::string::npos) << log;
  auto kept = decode_pending_usage(test::read_text(pending_usage_path()));
  ASSERT_TRUE(kept) << kept.error();
  // Every flush of the quarter hour in one row.
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(kept->rows[0].process_name, "kept.exe");
  EXPECT_EQ(kept->rows[0].received, 5000u);
  EXPECT_EQ(file_stamp(backup), untouched);

  fs::remove(filler);
  count();
  EXPECT_TRUE(steps.own_db());
  log = test::read_text(service_log_path());
  EXPECT_NE(log.find("usage.db has other names ("), std::string::npos) << log;
  EXPECT_NE(log.find("usage.db is the service's own again."), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(pending_usage_path()));
  EXPECT_EQ(steps.db()
                .query_int64("SELECT SUM(bytes_received) FROM usage_events WHERE process_name = 'kept.exe'")
                .value_or(-1),
            6000);
  EXPECT_TRUE(steps.shutdown());
  EXPECT_EQ(seeded_rows(usage_db_fixed_path()), std::pair(kSeededBytes, int64_t{2000}));
  EXPECT_EQ(file_stamp(backup), untouched);
}

// Damaged pages behind a sound header: the open succeeds, so the start's
// check is what finds them. A damaged file with a second name is no
// copy's source either: it goes aside too, the other name keeping it.
TEST_F(UsageDbTest, ADamagedPageFoundAtStartMovesTheFileAside) {
  for (const bool second_name : {false, true}) {
    SCOPED_TRACE(second_name ? "with a second name" : "with one name");
    fs::remove_all(data_dir());
    {
      auto db = open_usage_db(usage_db_fixed_path());
      ASSERT_TRUE(db) << db.error();
      test::add_usage_rows(*db, 5000, 1'749'000'000);
      test::damage_usage_events_root(*db, usage_db_fixed_path());
    }
    const std::string damaged = test::read_text(usage_db_fixed_path());
    test::TempDir elsewhere;
    if (second_name) fs::create_hard_link(usage_db_fixed_path(), elsewhere / "backup.db");
    FakeClock clock(1'750'000'000);
    auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(*db->query_int64("SELECT COUNT(*) FROM usage_events"), 0);
    test::add_usage_rows(*db, 10, 1'750'000'000);
    EXPECT_FALSE(db->damaged());
    const fs::path aside = data_dir() / "usage.db.corrupt-20250615T150640Z";
    EXPECT_TRUE(test::read_text(aside) == damaged);
    if (second_name) { EXPECT_TRUE(fs::equivalent(aside, elsewhere / "backup.db")); }
    const std::string log = test::read_text(service_log_path());
    EXPECT_NE(log.find("usage.db cannot be used ("), std::string::npos) << log;
    EXPECT_NE(log.find("moved aside as usage.db.corrupt-20250615T150640Z, starting a new database."), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Database init failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("copied"), std::string::npos) << log;
  }
}

// The same damage met by a statement of the running service, after the
// start: the first failing step moves the file aside and the next one works.
TEST_F(UsageDbTest, ADamagedPageMetByAStatementIsReplaced) {
  FakeClock clock(1'750'000'000);
  clock.set_synchronized(true);  // the rows of 1970 go at the first pass
  MemoryRegistry registry;
  ServiceSteps steps(ServiceEnv{clock, registry, std::vector<CaptureBackend*>{}});
  ASSERT_TRUE(steps.start_before_timers());
  test::add_usage_rows(steps.db(), 5000, 1000);  // old enough for the retention to delete
  test::damage_usage_events_root(steps.db(), usage_db_fixed_path());
  {
    // Another program's write, as the desktop's: the service's connection
    // drops the pages it held and reads the damaged one from the file.
    auto other = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
  }
  // Retention deletes in batches in the gaps between passes.
  const auto retention = [&] {
    steps.retention();
    for (int i = 0; i < 1000 && steps.background_step(); ++i) {}
  };
  clock.advance(std::chrono::hours(1));
  retention();

  std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find("[RETENTION] Data retention pruning failed: database disk image is malformed"), std::string::npos)
      << log;
  EXPECT_NE(log.find("usage.db cannot be used (database disk image is malformed); moved aside as "
                     "usage.db.corrupt-20250615T160640Z, starting a new database."),
            std::string::npos)
      << log;
  const fs::path aside = data_dir() / "usage.db.corrupt-20250615T160640Z";
  {
    auto kept = Db::open(aside, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->query_int64("SELECT SUM(bytes_sent) FROM usage_events")) << "the damage was kept for a look";
  }
  // The new database serves every step again.
  EXPECT_FALSE(steps.db().damaged());
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 0);
  steps.decision_engine();
  retention();
  test::add_usage_rows(steps.db(), 10, 1000);
  EXPECT_EQ(*steps.db().query_int64("SELECT COUNT(*) FROM usage_events"), 10);
  log = test::read_text(service_log_path());
  EXPECT_NE(log.find("[RETENTION] Pruned SQLite records older than 14 days."), std::string::npos) << log;
  EXPECT_EQ(log.find("Decision engine error"), std::string::npos) << log;
  // Moved once: the new file is not moved in turn.
  int aside_files = 0;
  for (const auto& e : fs::directory_iterator(data_dir()))
    aside_files += e.path().filename().string().starts_with("usage.db.corrupt-") &&
                   !e.path().filename().string().ends_with("-wal") && !e.path().filename().string().ends_with("-shm");
  EXPECT_EQ(aside_files, 1);
}

// The group of desktop users can write what the service creates after the
// folder grant, as one of its members sees it: the default ACL's mask must
// not narrow the group's right to read-only.
TEST_F(UsageDbTest, GroupMemberCanWriteTheFilesTheServiceCreatesLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(data_group(), 100u);  // "users", the group of nobody's test identity below
  // Let the other account reach the folder through the test's own temporary folder.
  ASSERT_EQ(::chmod(data_dir().parent_path().c_str(), 0755), 0);
  fs::create_directories(data_dir());
  grant_data_dir_users_modify();

  FakeClock clock;
  auto db = open_loop_usage_db(usage_db_fixed_path(), clock);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO system_info VALUES ('k', 'v', 1)"));
  append_service_log("a line");
  test::write_text(data_dir() / "made-0644", "x");  // the mode SQLite gives a file it creates
  ::chmod((data_dir() / "made-0644").c_str(), 0644);

  auto group_member_can_write = [](const fs::path& p) {
    ProcessRequest req{"setpriv",
                       {"--reuid=65534", "--regid=100", "--clear-groups", "sh", "-c", ": >> \"$0\"", p.string()},
                       std::nullopt,
                       std::chrono::seconds(30),
                       {}};
    auto out = system_process_runner().run(req);
    return out && out->exit_code == 0;
  };
  for (const char* name : {"usage.db", "usage.db-wal", "usage.db-shm", "service.log"})
    EXPECT_TRUE(group_member_can_write(data_dir() / name)) << name;
  EXPECT_FALSE(group_member_can_write(data_dir() / "made-0644"));  // what usage.db had before
}

// Logs SQLite itself wrote, as a companion with other names may hold them:
// each read as far as SQLite's own recovery or rollback would read it, and
// a planted file, whatever its size, no further than its first header.
class CompanionLogs : public UsageDbTest {
 protected:
  // A WAL file of `commits` transactions, written by SQLite and left behind
  // at the close; the log's length (SQLite's own count of frames) after each.
  std::vector<uint64_t> write_log(const fs::path& db, int commits, bool restart_after = false) {
    auto made = Db::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(made);
    EXPECT_TRUE(
        made->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (b BLOB);"
                   "PRAGMA wal_checkpoint(TRUNCATE);"));
    // The frames in the log after each commit, as SQLite counts them.
    std::vector<uint64_t> ends;
    sqlite3_wal_hook(
        made->raw(),
        [](void* out, sqlite3*, const char*, int frames) {
          static_cast<std::vector<uint64_t>*>(out)->push_back(32 + static_cast<uint64_t>(frames) * (24 + 4096));
          return SQLITE_OK;
        },
        &ends);
    for (int i = 0; i < commits; ++i)
      EXPECT_TRUE(made->exec("INSERT INTO t VALUES (randomblob(3000)), (randomblob(3000));"));
    // Every frame in the file: the next commit starts the log over with new
    // salts, its frames over the old ones.
    if (restart_after) {
      EXPECT_TRUE(made->exec("PRAGMA wal_checkpoint(PASSIVE); INSERT INTO t VALUES (randomblob(10));"));
    }
    sqlite3_db_config(made->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return ends;
  }

  static std::string quick_check(const fs::path& db) {
    auto open = Db::open(db, SQLITE_OPEN_READWRITE);
    if (!open) return open.error();
    auto st = open->prepare("PRAGMA quick_check");
    if (!st || !st->step().value_or(false)) return "no answer";
    return st->col_text(0);
  }

  static uint64_t read_as(const std::function<uint64_t(int)>& read, const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << file;
    const uint64_t n = read(fd);
    ::close(fd);
    return n;
  }
};

TEST_F(CompanionLogs, AWriteAheadLogIsReadUpToItsLastSoundCommit) {
  test::TempDir dir;
  const std::vector<uint64_t> ends = write_log(dir / "w.db", 4);
  const std::string log = test::read_text(dir / "w.db-wal");
  ASSERT_EQ(log.size(), ends.back());
  const uint64_t frame = 24 + 4096;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    uint64_t length;
    uint32_t page_size = 4096;
  };
  const auto bytes = [](const std::string& b) { return [b](const fs::path& p) { test::write_text(p, b); }; };
  std::string torn = log, flipped = log, header = log;
  torn += std::string(frame + 100, '\x5a');  // a commit cut short by a crash
  flipped[ends[1] + 24 + 1000] ^= 1;         // a page of the third commit
  header[24] ^= 1;                           // its checksum broken
  const std::vector<Case> cases = {
      {"as SQLite left it", bytes(log), ends.back()},
      {"with a torn frame after it", bytes(torn), ends.back()},
      {"with a page changed in its third commit", bytes(flipped), ends[1]},
      {"for a database of another page size", bytes(log), 0, 1024},
      {"with a header that does not check out", bytes(header), 0},
      {"its header alone before a 64 MiB hole",
       [&](const fs::path& p) {
         test::write_text(p, log.substr(0, 32));
         fs::resize_file(p, 64u << 20);
       },
       0},
      {"random bytes", bytes(std::string(3 * frame, '\x13')), 0},
      {"empty", bytes(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / "copy-wal");
    EXPECT_EQ(read_as([&](int fd) { return wal_log_bytes(fd, c.page_size); }, dir / "copy-wal"), c.length);
  }
  // Started over: the new log's frames lie over the old ones, which SQLite
  // no longer reads.
  const std::vector<uint64_t> again = write_log(dir / "r.db", 3, true);
  ASSERT_LT(again.back(), fs::file_size(dir / "r.db-wal"));
  EXPECT_EQ(read_as([](int fd) { return wal_log_bytes(fd, 4096); }, dir / "r.db-wal"), again.back());
}

// A rollback journal a writer left when it died mid-transaction: read whole,
// and what it holds puts the file back. A header that promises more than a
// journal of the file can hold is read no further.
TEST_F(CompanionLogs, ARollbackJournalIsReadAsFarAsAJournalOfTheFileCanHold) {
  test::TempDir dir;
  const fs::path db = dir / "j.db";
  {
    auto made = Db::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(made);
    ASSERT_TRUE(
        made->exec("CREATE TABLE t (n INTEGER, b BLOB);"
                   "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300) "
                   "INSERT INTO t SELECT i, randomblob(1000) FROM k;"));
  }
  const int64_t sum = 300 * 301 / 2;
  die_mid_transaction(db, "UPDATE t SET n = 0, b = randomblob(1000);");
  const fs::path journal = dir / "j.db-journal";
  const uint64_t size = fs::file_size(journal);
  const uint64_t pages = fs::file_size(db) / 4096;
  const uint64_t length = read_as([&](int fd) { return journal_log_bytes(fd, 4096, pages); }, journal);
  EXPECT_GT(length, 4096u);
  EXPECT_LE(length, size);
  // The file and that much of the journal, somewhere else: the rollback
  // gives the rows back.
  fs::create_directories(dir / "copy");
  fs::copy_file(db, dir / "copy" / "j.db");
  test::write_text(dir / "copy" / "j.db-journal", test::read_text(journal).substr(0, length));
  EXPECT_EQ(quick_check(dir / "copy" / "j.db"), "ok");
  {
    auto back = Db::open(dir / "copy" / "j.db", SQLITE_OPEN_READONLY);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->query_int64("SELECT SUM(n) FROM t").value_or(-1), sum);
  }

  // Its first header before a 4 GiB hole, claiming records without end:
  // the first record's page number (0) ends the playback.
  std::string header = test::read_text(journal).substr(0, 28);
  for (int i = 8; i < 12; ++i) header[i] = '\xff';
  test::write_text(dir / "planted", header);
  fs::resize_file(dir / "planted", 4ull << 30);
  EXPECT_EQ(read_as([&](int fd) { return journal_log_bytes(fd, 4096, pages); }, dir / "planted"), 0u);
  // A byte of the last record's page its checksum covers, changed: the
  // playback ends before that record.
  std::string changed = test::read_text(journal);
  changed[length - (4096 + 8) + 4 + (4096 - 200)] ^= 1;
  test::write_text(dir / "planted", changed);
  const uint64_t shorter = read_as([&](int fd) { return journal_log_bytes(fd, 4096, pages); }, dir / "planted");
  EXPECT_GT(shorter, 0u);
  EXPECT_LE(shorter, length - (4096 + 8));
  // Random bytes, and a header of another page size.
  test::write_text(dir / "planted", std::string(8192, '\x21'));
  EXPECT_EQ(read_as([&](int fd) { return journal_log_bytes(fd, 4096, pages); }, dir / "planted"), 0u);
  EXPECT_EQ(read_as([&](int fd) { return journal_log_bytes(fd, 1024, pages); }, journal), 0u);
}

// The log's frame checksums chained again after a frame's header changed,
// as SQLite chains them, so that the log reads as sound.
void chain_checksums_again(std::string& log, uint32_t page_size) {
  const auto at = [&](size_t i) {
    return (uint32_t{static_cast<unsigned char>(log[i])} << 24) |
           (uint32_t{static_cast<unsigned char>(log[i + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(log[i + 2])} << 8) | static_cast<unsigned char>(log[i + 3]);
  };
  const bool big_endian = (at(0) & 1) != 0;
  const auto word = [&](size_t i) { return big_endian ? at(i) : __builtin_bswap32(at(i)); };
  const auto put = [&](size_t i, uint32_t v) {
    for (int b = 0; b < 4; ++b) log[i + b] = static_cast<char>(v >> (24 - 8 * b));
  };
  uint32_t s0 = at(24), s1 = at(28);
  const auto sum = [&](size_t from, size_t bytes) {
    for (size_t i = from; i < from + bytes; i += 8) {
      s0 += word(i) + s1;
      s1 += word(i + 4) + s0;
    }
  };
  for (size_t frame = 32; frame + 24 + page_size <= log.size(); frame += 24 + page_size) {
    sum(frame, 8);
    sum(frame + 24, page_size);
    put(frame + 16, s0);
    put(frame + 20, s1);
  }
}

// What lies at a log's name beside a database, judged against the file:
// SQLite's own log after a crash and a hot journal are its own, with or
// without an index beside; a header alone, another database's log or
// journal, another copy's log beside this database's index and a log whose
// pages lie past its transaction's size are not.
TEST_F(CompanionLogs, OnlyALogThatChecksOutAgainstTheFileIsItsOwn) {
  // A database of its own tables in WAL mode, left with its last rows only
  // in its log and its index beside.
  const auto make = [](const fs::path& db, const char* table, int rows, int bytes) {
    auto made = Db::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(made);
    const std::string insert = fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
        "INSERT INTO {} SELECT i, randomblob({}) FROM k;",
        rows, table, bytes);
    ASSERT_TRUE(
        made->exec(fmt::format("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                               "CREATE TABLE {0} (n INTEGER, b BLOB); CREATE INDEX {0}_n ON {0}(n);",
                               table)));
    ASSERT_TRUE(made->exec(insert + "PRAGMA wal_checkpoint(TRUNCATE);" + insert));
    sqlite3_db_config(made->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  };
  struct Case {
    const char* name;
    const char* suffix;
    std::function<void(const fs::path& db, const fs::path& elsewhere)> plant;
    bool replays;
    bool ours;
    const char* why;          // in the reason, when not ours
    bool index_held = false;  // by another program, as a live connection holds it
  };
  const auto put_log = [](const fs::path& from, const fs::path& db, bool keep_index) {
    fs::remove(db.string() + "-wal");
    if (!keep_index) fs::remove(db.string() + "-shm");
    fs::copy_file(from, db.string() + "-wal");
  };
  const std::vector<Case> cases = {
      {"SQLite's own log after a crash", "-wal", [](const fs::path&, const fs::path&) {}, true, true, ""},
      {"its own log without its index", "-wal",
       [](const fs::path& db, const fs::path&) { fs::remove(db.string() + "-shm"); }, true, true, ""},
      {"a log's header alone", "-wal",
       [](const fs::path& db, const fs::path&) {
         test::write_text(db.string() + "-wal", test::read_text(db.string() + "-wal").substr(0, 32));
       },
       false, false, ""},
      {"a smaller database's log", "-wal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         make(elsewhere / "small.db", "other", 5, 10);
         put_log(elsewhere / "small.db-wal", db, false);
       },
       true, false, "would cut usage.db from "},
      {"a larger database's log", "-wal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         make(elsewhere / "large.db", "other", 400, 4000);
         put_log(elsewhere / "large.db-wal", db, false);
       },
       true, false, "would leave a database without usage.db's tables"},
      {"another database's log, of the same tables", "-wal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         make(elsewhere / "twin.db", "ping_samples", 400, 500);
         put_log(elsewhere / "twin.db-wal", db, false);
       },
       true, false, "would leave usage.db damaged"},
      {"a later state's log over the file put back from a backup", "-wal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         {
           auto later = Db::open(db, SQLITE_OPEN_READWRITE);
           ASSERT_TRUE(later);
           ASSERT_TRUE(later->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
           fs::copy_file(db, elsewhere / "backup.db");
           ASSERT_TRUE(
               later->exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 300) "
                           "INSERT INTO ping_samples SELECT i, randomblob(500) FROM k; PRAGMA wal_checkpoint(TRUNCATE);"
                           "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 30) "
                           "INSERT INTO ping_samples SELECT i, randomblob(500) FROM k;"));
           sqlite3_db_config(later->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         }
         fs::remove(db.string() + "-shm");
         fs::copy_file(elsewhere / "backup.db", db, fs::copy_options::overwrite_existing);
       },
       true, false, "would leave usage.db damaged"},
      {"another copy's log beside this database's index", "-wal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         fs::copy_file(db, elsewhere / "copy.db");
         fs::copy_file(db.string() + "-wal", elsewhere / "copy.db-wal");
         {
           auto copy = Db::open(elsewhere / "copy.db", SQLITE_OPEN_READWRITE);
           ASSERT_TRUE(copy);
           ASSERT_TRUE(
               copy->exec("PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO ping_samples SELECT n, b FROM ping_samples;"));
           sqlite3_db_config(copy->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         }
         put_log(elsewhere / "copy.db-wal", db, true);
       },
       true, false, "its index (usage.db-shm) was kept for another log", true},
      // What a power loss can leave: SQLite never syncs its index, and
      // rebuilds it from the log when no connection holds it.
      {"its own log beside an index an older log left, no program holding it", "-wal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         fs::copy_file(db.string() + "-shm", elsewhere / "older-shm");
         {
           auto later = Db::open(db, SQLITE_OPEN_READWRITE);
           ASSERT_TRUE(later);
           ASSERT_TRUE(
               later->exec("PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO ping_samples SELECT n, b FROM ping_samples;"));
           sqlite3_db_config(later->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         }
         fs::copy_file(elsewhere / "older-shm", db.string() + "-shm", fs::copy_options::overwrite_existing);
       },
       true, true, ""},
      {"a log whose page lies past its transaction's size", "-wal",
       [](const fs::path& db, const fs::path&) {
         std::string log = test::read_text(db.string() + "-wal");
         log[32] = '\x01';  // page 16 Mi of a database of a few dozen pages
         chain_checksums_again(log, 4096);
         test::write_text(db.string() + "-wal", log);
       },
       true, false, "writes pages past the size it gives the database"},
      {"a hot journal a writer left", "-journal",
       [](const fs::path& db, const fs::path&) {
         die_mid_transaction(db, "UPDATE ping_samples SET b = randomblob(600);");
       },
       true, true, ""},
      {"a journal's header alone", "-journal",
       [](const fs::path& db, const fs::path&) {
         std::string header(512, '\0');
         const unsigned char start[28] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7, 0, 0, 0, 0, 0,  0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    2, 0, 0, 0, 16, 0};
         std::memcpy(header.data(), start, sizeof start);
         test::write_text(db.string() + "-journal", header);
       },
       true, false, "a journal's header without a record to play back"},
      {"another database's hot journal", "-journal",
       [&](const fs::path& db, const fs::path& elsewhere) {
         make(elsewhere / "other.db", "other", 400, 600);
         die_mid_transaction(elsewhere / "other.db", "UPDATE other SET b = randomblob(600);");
         fs::copy_file(elsewhere / "other.db-journal", db.string() + "-journal");
       },
       true, false, "pages where its first page said 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir, elsewhere;
    const fs::path db = dir / "usage.db";
    make(db, "ping_samples", 60, 500);
    c.plant(db, elsewhere.path());
    std::optional<test::ShmHeld> held;
    if (c.index_held) {
      held.emplace(db);
      ASSERT_TRUE(held->ready());
    }
    auto place = reach_shared_db(db);
    ASSERT_TRUE(place) << place.error();
    const CompanionLog log = companion_log(*place, c.suffix);
    EXPECT_EQ(log.replays, c.replays);
    EXPECT_EQ(log.bytes > 0, c.ours);
    if (c.ours) {
      // All SQLite would play back.
      const uint64_t pages = fs::file_size(db) / 4096;
      EXPECT_EQ(log.bytes, read_as(
                               [&](int fd) {
                                 return std::string_view(c.suffix) == "-wal" ? wal_log_bytes(fd, 4096)
                                                                             : journal_log_bytes(fd, 4096, pages);
                               },
                               db.string() + c.suffix));
      EXPECT_EQ(log.not_ours, "");
    } else {
      EXPECT_NE(log.not_ours.find(c.why), std::string::npos) << log.not_ours;
    }
  }
}

}  // namespace
}  // namespace brolt
