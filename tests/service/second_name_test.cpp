// usage.db given a second name, or its log removed, while the real service
// runs (an administrator's `ln`, a tidy-up): the service puts it right within
// a pass, and both programs then read and write the file at the path, the
// desktop's connections opened before included.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json_util.h"
#include "common/shared_db.h"
#include "desktop/core/network/manual_speed_run.h"
#include "desktop/core/usage/usage_db_access.h"
#include "platform/secret_protector.h"
#include "platform/testing/fake_net_info.h"
#include "service/usage_db.h"
#include "testing/servers/speed_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// How long a wait for the programs goes on before the test calls them hung:
// far above anything they take, on a machine as loaded as it gets.
constexpr std::chrono::minutes kHangGuard{4};

constexpr const char* kMarkedRow =
    "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at, "
    "source) VALUES (4242, 1, 1, 1, 'none', 1, 'marked');";

// A process of its own answering each request (one character) with one
// number, through `answer`, which runs there: the state it keeps (a
// connection) is that process's. At the end it is asked '\0', to close what
// it holds through SQLite, as a program closes it.
class AskedProcess {
 public:
  explicit AskedProcess(std::function<int64_t(char)> answer) {
    if (::pipe(ask_) != 0 || ::pipe(answer_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) serve(answer);
    ::close(ask_[0]);
    ::close(answer_[1]);
  }
  ~AskedProcess() {
    ::close(ask_[1]);
    ::close(answer_[0]);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  AskedProcess(const AskedProcess&) = delete;
  AskedProcess& operator=(const AskedProcess&) = delete;

  int64_t ask(char what) {
    int64_t reply = -2;
    pollfd pfd{answer_[0], POLLIN, 0};
    const int guard = static_cast<int>(std::chrono::milliseconds(kHangGuard).count());
    if (pid_ > 0 && ::write(ask_[1], &what, 1) == 1 && ::poll(&pfd, 1, guard) == 1 &&
        ::read(answer_[0], &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply))
      reply = -2;
    return reply;
  }

 private:
  [[noreturn]] void serve(const std::function<int64_t(char)>& answer) {
    ::close(ask_[1]);
    ::close(answer_[0]);
    char what = 0;
    while (::read(ask_[0], &what, 1) == 1) {
      const int64_t reply = answer(what);
      if (::write(answer_[1], &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
    }
    (void)answer('\0');
    ::_exit(0);
  }
  pid_t pid_ = -1;
  int ask_[2] = {-1, -1};
  int answer_[2] = {-1, -1};
};

// A desktop connection to usage.db kept open in its process, read-write as
// the desktop opens it. 'w' writes the marked row through that connection
// as it is (1 written, 0 refused because the file's names changed since, -1
// another failure); 'W' writes it through the file at the path
// (write_to_current_file: 1 written, 0 failed with the names still wrong,
// -1 another failure); 'm' and 'u' count the marked rows and the usage
// rows, 'q' is 1 when a quick check finds nothing, each through a fresh
// read-only open as the desktop's pages read.
std::function<int64_t(char)> desktop_connection() {
  return [db = std::make_shared<std::optional<Result<Db>>>()](char what) -> int64_t {
    if (what == '\0') return *db && **db ? (***db = Db(), 0) : 0;
    if (!*db) *db = open_usage_db_readwrite(usage_db_fixed_path());
    Result<Db>& open = **db;
    if (!open) return -1;
    if (what == 'w') {
      auto st = open->exec(kMarkedRow);
      return st ? 1 : commit_refused_for_names(*open) ? 0 : -1;
    }
    if (what == 'W') {
      auto st = write_to_current_file(*open, usage_db_fixed_path(), [](Db& to) { return to.exec(kMarkedRow); });
      return st ? 1 : (shared_db_moved(*open) || shared_db_log_moved(*open)) ? 0 : -1;
    }
    auto read = open_usage_db_readonly();
    if (!read) return -1;
    if (what == 'm')
      return read->query_int64("SELECT COUNT(*) FROM speed_test_results WHERE source = 'marked'").value_or(-1);
    if (what == 'u') return read->query_int64("SELECT COUNT(*) FROM usage_events").value_or(-1);
    if (what == 'q') return read->find_damage() ? 0 : 1;
    return -1;
  };
}

// The real clock; the first sleep of `hold` first runs `on_hold`.
class ClockWithAHold final : public Clock {
 public:
  ClockWithAHold(std::chrono::nanoseconds hold, std::function<void()> on_hold)
      : hold_(hold), on_hold_(std::move(on_hold)) {}
  MonoTime mono() override { return real_clock().mono(); }
  WallTime wall() override { return real_clock().wall(); }
  void sleep(std::chrono::nanoseconds d) override {
    if (d == hold_ && !held_.exchange(true)) on_hold_();
    real_clock().sleep(d);
  }

 private:
  std::chrono::nanoseconds hold_;
  std::function<void()> on_hold_;
  std::atomic<bool> held_{false};
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t rows_where(const fs::path& db, const std::string& condition) {
  auto open = Db::open(db, SQLITE_OPEN_READONLY);
  if (!open) return -1;
  return open->query_int64("SELECT COUNT(*) FROM speed_test_results WHERE " + condition).value_or(-1);
}

// The bytes usage.db at `db` counts for `process`, read once its writers
// have stopped.
int64_t bytes_of(const fs::path& db, const std::string& process) {
  auto open = Db::open(db, SQLITE_OPEN_READONLY);
  if (!open) return -1;
  return open
      ->query_int64("SELECT SUM(bytes_sent + bytes_received) FROM usage_events WHERE process_name = '" + process + "'")
      .value_or(-1);
}

// The desktop program's answers to `requests` (JSON lines, ids from 1),
// asked through the real command bodies in a process of their own
// (brolt-dispatch-harness), by id; `env` adds to its environment.
std::map<int, nlohmann::json> desktop_answers(const test::DataDirFixture& data,
                                              const std::vector<std::string>& requests,
                                              std::vector<std::pair<std::string, std::string>> env = {}) {
  const fs::path input = data.dir() / "requests.txt";
  std::string lines;
  for (const std::string& r : requests) lines += r + "\n";
  test::write_text(input, lines);
  const fs::path harness = fs::path(BROLT_SERVICE_BIN).parent_path() / "brolt-dispatch-harness";
  env.insert(env.end(), {{"INPUT", input.string()},
                         {"HOME", (data.dir() / "home").string()},
                         {"XDG_CONFIG_HOME", (data.dir() / "config").string()},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  test::ChildProcess desktop({"/bin/sh", "-c", "exec \"$0\" < \"$INPUT\"", harness.string()}, env, data.dir());
  std::map<int, nlohmann::json> answers;
  if (desktop.wait(kHangGuard) != 0) return answers;
  const std::string out = desktop.out();
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    auto line = parse_json(std::string_view(out).substr(pos, nl - pos));
    if (line && line->is_object() && line->contains("id")) answers[line->value("id", 0)] = *line;
  }
  return answers;
}

constexpr const char* kTotalsRequest =
    R"({"id":1,"command":"get_network_usage_totals","window":"dashboard","args":{}})";

// The desktop's usage totals: the answer's value, or nothing when the
// command failed.
std::optional<nlohmann::json> desktop_totals(const test::DataDirFixture& data) {
  auto answers = desktop_answers(data, {kTotalsRequest});
  if (!answers.contains(1) || !answers[1].value("ok", false)) return std::nullopt;
  return answers[1]["value"];
}

// The desktop's totals answer (once the service lets them) and count at
// least `bytes`.
void expect_desktop_counts(const test::DataDirFixture& data, int64_t bytes) {
  std::optional<nlohmann::json> totals;
  EXPECT_TRUE(test::eventually(
      [&] {
        totals = desktop_totals(data);
        return totals.has_value();
      },
      kHangGuard));
  if (totals) { EXPECT_GE(totals->value("lifetime_bytes", uint64_t{0}), static_cast<uint64_t>(bytes)) << *totals; }
}

// Another program's reader: 'b' begins a read and keeps it, answering the
// usage rows it sees; 'e' ends it.
std::function<int64_t(char)> older_reader() {
  return [db = std::make_shared<std::optional<Result<Db>>>()](char what) -> int64_t {
    if (what == '\0') return *db && **db ? (***db = Db(), 0) : 0;
    if (!*db) *db = Db::open(usage_db_fixed_path(), SQLITE_OPEN_READWRITE);
    Result<Db>& open = **db;
    if (!open) return -1;
    if (what == 'b' && open->exec("BEGIN")) return open->query_int64("SELECT COUNT(*) FROM usage_events").value_or(-1);
    if (what == 'e') return open->exec("COMMIT") ? 0 : -1;
    return -1;
  };
}

Status insert_usage(Db& db, const std::string& process, int rows) {
  return db.exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                  "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                  "SELECT '{}', 500000, 20000000, {} + i FROM n;",
                  rows - 1, process, std::time(nullptr) - 3600));
}

// Seen from the desktop's process, through fresh opens: `usage` usage rows,
// `marked` marked rows, a sound file.
void expect_seen_by(AskedProcess& desktop, int64_t usage, int64_t marked) {
  EXPECT_EQ(desktop.ask('u'), usage);
  EXPECT_EQ(desktop.ask('m'), marked);
  EXPECT_EQ(desktop.ask('q'), 1);
}

// The service's pass on its loop connection `service` (this process's):
// the names put right, with `line` in the log and no "has other names".
void expect_put_right(Db& service, const std::string& line) {
  auto kept = keep_db_names_right(service, usage_db_fixed_path(), real_clock());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("has other names"), std::string::npos) << log;
}

// The service's loop connection, opened in this process, with 100 usage
// rows `reader` (another program) keeps reading and 100 more past its state,
// all in the log.
void open_past_an_older_read(std::optional<Result<Db>>& service, AskedProcess& reader) {
  service = open_loop_usage_db(usage_db_fixed_path(), real_clock());
  ASSERT_TRUE(*service) << service->error();
  ASSERT_TRUE(insert_usage(**service, "before-read.exe", 100));
  ASSERT_EQ(reader.ask('b'), 100);
  ASSERT_TRUE(insert_usage(**service, "after-read.exe", 100));
}

// Where `what` stands in `text` for the `nth` time (from 1); npos when it
// does not.
size_t position_of(const std::string& text, const std::string& what, size_t nth) {
  size_t at = std::string::npos;
  for (size_t n = 0; n < nth; ++n) {
    at = text.find(what, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) break;
  }
  return at;
}

// Marks the test sets in the real service's passes, read in its log: the
// first step of every pass gives each file of the data folder with other
// names a file of its own, with a line, before it looks at usage.db's
// names. optimizer_snapshot.json (which neither program reads here) given
// a second name is put right by the first pass that looks after that.
class PassMarks {
 public:
  explicit PassMarks(const test::DataDirFixture& data) : data_(data) {
    test::write_text(optimizer_snapshot_path(), "{}");
  }
  // A mark set: true once the pass that found it wrote its line (a hang
  // guard only bounds the wait). That pass looks at usage.db's names after
  // the mark was set.
  bool set() {
    fs::create_hard_link(optimizer_snapshot_path(), data_.dir() / fmt::format("mark-{}", ++set_));
    return test::eventually([&] { return count_of(test::read_text(service_log_path()), kLine) >= set_; }, kHangGuard);
  }
  // Where the line of the last mark stands in the service's log `log`.
  size_t last_at(const std::string& log) const { return position_of(log, kLine, set_); }

 private:
  static constexpr const char* kLine = "optimizer_snapshot.json has other names (";
  const test::DataDirFixture& data_;
  size_t set_ = 0;
};

constexpr const char* kCopied = "usage.db has other names (";

// usage.db given a second name (`link`) while the service runs is put right
// within a pass: its line (the `nth` kCopied) is in the service's log before
// the first step of a pass that began after the pass that looked at the
// names first since, however long a pass takes.
::testing::AssertionResult put_right_within_a_pass(PassMarks& marks, const fs::path& link, size_t nth) {
  fs::create_hard_link(usage_db_fixed_path(), link);
  // The pass that finds the first mark looks at usage.db's names after the
  // second name was given; the one that finds the second began after it.
  const bool marked = marks.set() && marks.set();
  const std::string log = test::read_text(service_log_path());
  if (!marked) return ::testing::AssertionFailure() << "no pass found the marks\n" << log;
  const size_t put_right = position_of(log, kCopied, nth);
  if (put_right == std::string::npos || put_right > marks.last_at(log) || count_of(log, kCopied) != nth)
    return ::testing::AssertionFailure() << "usage.db's second name was not put right within a pass\n" << log;
  return ::testing::AssertionSuccess();
}

TEST(SecondNameWhileTheServiceRuns, IsPutRightWithinAPassAndEveryConnectionFollows) {
  test::DataDirFixture data;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  test::write_text(config_path(),
                   fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", test::reset_day_away_from_today()));
  constexpr int64_t kSeeded = int64_t{1000} * 20'500'000;
  {
    auto db = open_usage_db(usage_db_fixed_path());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                             "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                             "SELECT 'seeded.exe', 500000, 20000000, {} + i FROM n;",
                             now - 3600)));
  }
  const fs::path path = usage_db_fixed_path();
  const auto log = [] { return test::read_text(service_log_path()); };
  PassMarks marks(data);

  test::TempDir out;
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
  // Past the first pass, whatever the retention made of the clock.
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] ") != std::string::npos; }, kHangGuard)) << log();
  AskedProcess before(desktop_connection());
  ASSERT_EQ(before.ask('W'), 1);  // the file at the path is its own: written there

  // An administrator's backup, by a second name.
  const fs::path backup = data.dir() / "usage-backup.db";
  ASSERT_TRUE(put_right_within_a_pass(marks, backup, 1));
  EXPECT_EQ(fs::hard_link_count(path), 1u);
  const FileStamp backup_kept = file_stamp(backup);

  // The desktop's figures read again, from the service's file.
  expect_desktop_counts(data, kSeeded);

  // The connection opened before the second name commits nothing into the
  // old file; a write through the path lands in the service's.
  EXPECT_EQ(before.ask('w'), 0);
  EXPECT_EQ(before.ask('W'), 1);

  // A speed test holds its connection across its run: a second name given
  // and put right meanwhile, its row goes into the file at the path.
  const fs::path backup2 = data.dir() / "usage-backup-2.db";
  test::SpeedTestServer server;
  server.set_download_rate(3'000'000);
  FakeNetInfo net;
  auto protector = make_key_file_protector(data.dir() / "auth.key");
  ManualSpeedTestEnv env;
  env.base_url = server.base_url();
  env.fallback_sink_url = server.base_url() + "/__up";
  ManualSpeedTestTuning& t = env.tuning;
  t.latency_samples = 3;
  t.latency_timeout = 1000ms;
  t.download_phase = 600ms;
  t.tick = 50ms;
  t.warmup = 200ms;
  t.download_request_bytes = 200'000;
  t.grown_request_bytes = 400'000;
  t.request_timeout = 3000ms;
  t.upload_phase = 700ms;
  ::testing::AssertionResult put_right = ::testing::AssertionFailure() << "the speed test never slept";
  ClockWithAHold clock(t.upload_phase, [&] { put_right = put_right_within_a_pass(marks, backup2, 2); });
  env.clock = &clock;
  env.upload_diagnostics = [](std::string_view) {};
  env.submission.net = &net;
  env.submission.protector = protector.get();
  env.submission.log = [](std::string_view) {};
  auto run = run_manual_speed_test(env);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(put_right);
  EXPECT_TRUE(run->stored);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(kHangGuard), 0) << log();
  EXPECT_EQ(rows_where(path, "source = 'marked'"), 2);
  EXPECT_EQ(rows_where(path, "source = 'manual-app'"), 1);
  EXPECT_LE(rows_where(backup, "source = 'marked'"), 1);  // at most the one from before its second name
  EXPECT_EQ(rows_where(backup2, "source = 'manual-app'"), 0);
  EXPECT_EQ(file_stamp(backup), backup_kept);
  EXPECT_EQ(bytes_of(path, "seeded.exe"), kSeeded);
}

// A member (or a tidy administrator) removes usage.db-wal while the loop
// runs and another program's rows are still only in it: the service writes
// them into usage.db through its own connection and lays down a new log, and
// the desktop reads and counts them again.
TEST(RemovedLogWhileTheServiceRuns, ItsRowsAreWrittenInAndTheDesktopReadsAgain) {
  test::DataDirFixture data;
  test::write_text(config_path(),
                   fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", test::reset_day_away_from_today()));
  ASSERT_TRUE(open_usage_db(usage_db_fixed_path()));
  const fs::path path = usage_db_fixed_path();
  const auto log = [] { return test::read_text(service_log_path()); };
  constexpr int64_t kInLog = int64_t{1000} * 20'500'000;

  test::TempDir out;
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] ") != std::string::npos; }, kHangGuard)) << log();

  // Another program commits 1,000 rows while a reader of its own keeps them
  // from being checkpointed, then the log is removed under both programs.
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto reader = open_usage_db_readwrite(path);
    auto db = open_usage_db_readwrite(path);
    bool ok = reader && db && reader->exec("BEGIN") && reader->query_int64("SELECT COUNT(*) FROM usage_events") &&
              db->exec(fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                                   "INSERT INTO usage_events (process_name, bytes_sent, bytes_received, recorded_at) "
                                   "SELECT 'in-log.exe', 500000, 20000000, {} + i FROM n;",
                                   std::time(nullptr) - 3600));
    ok = ok && ::unlink((path.string() + "-wal").c_str()) == 0;
    if (reader) (void)reader->exec("COMMIT");
    ::_exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(test::eventually(
      [&] { return log().find("usage.db-wal was removed while the service had it open; the ") != std::string::npos; },
      kHangGuard))
      << log();
  expect_desktop_counts(data, kInLog);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(kHangGuard), 0) << log();
  EXPECT_EQ(bytes_of(path, "in-log.exe"), kInLog);
}

// The same while another program's reader keeps an older state, so that no
// checkpoint can take the whole log: the service copies the database from
// its own view within a pass, the desktop's totals answer, and a manual
// speed test run a second later keeps its row.
TEST(RemovedLogWhileTheServiceRuns, AReaderOfAnOlderStateCostsTheDesktopAtMostAPass) {
  test::DataDirFixture data;
  test::write_text(config_path(),
                   fmt::format(R"({{"quota_bytes":107374182400,"reset_day":{}}})", test::reset_day_away_from_today()));
  const fs::path path = usage_db_fixed_path();
  ASSERT_TRUE(open_usage_db(path));
  AskedProcess reader(older_reader());
  const auto log = [] { return test::read_text(service_log_path()); };
  constexpr int64_t kInLog = int64_t{1000} * 20'500'000;

  test::TempDir out;
  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {}, out.path());
  ASSERT_TRUE(test::eventually([&] { return log().find("[RETENTION] ") != std::string::npos; }, kHangGuard)) << log();
  ASSERT_EQ(reader.ask('b'), 0);
  {
    auto db = open_usage_db_readwrite(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(insert_usage(*db, "in-log.exe", 1000));
  }
  ASSERT_EQ(::unlink((path.string() + "-wal").c_str()), 0);

  test::SpeedTestServer server;
  server.set_download_rate(3'000'000);
  server.set_upload_rate(1'000'000);
  auto answers = desktop_answers(
      data, {kTotalsRequest, R"({"id":2,"command":"trigger_manual_speed_test","window":"dashboard","args":{}})"},
      {{"BROLT_SPEEDTEST_URL", server.base_url()}, {"BROLT_SPEEDTEST_FALLBACK_URL", server.base_url() + "/__up"}});
  ASSERT_TRUE(answers[1].value("ok", false)) << answers[1] << log();
  EXPECT_GE(answers[1]["value"].value("lifetime_bytes", int64_t{0}), kInLog) << answers[1];
  ASSERT_TRUE(answers[2].value("ok", false)) << answers[2];
  EXPECT_TRUE(answers[2]["value"].value("stored", false)) << answers[2];
  EXPECT_EQ(reader.ask('e'), 0);
  EXPECT_NE(log().find("usage.db-wal was removed while the service had it open; usage.db's rows were copied from the "
                       "service's own view into a file of its own"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("has other names"), std::string::npos) << log();

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(kHangGuard), 0) << log();
  EXPECT_EQ(rows_where(path, "source = 'manual-app'"), 1);
  EXPECT_EQ(bytes_of(path, "in-log.exe"), kInLog);
}

// usage.db made, then the desktop's connection and another program's
// reader in processes of their own, forked before this process, the
// service's, opens its loop connection.
class UnderTheServicesConnection : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  const fs::path path = usage_db_fixed_path();
  const bool made = open_usage_db(path).has_value();
  AskedProcess desktop{desktop_connection()};
  AskedProcess reader{older_reader()};
};

// A desktop write meets the removed log before the service's pass: it waits
// for the put-right and lands in the file at the path, or, when nothing puts
// it right, its command fails with the reason; nothing goes into the old
// log or the file laid down at its name. The service's loop connection is
// this process's; the desktop's and the older reader's are processes of
// their own.
TEST_F(UnderTheServicesConnection, ARemovedLogCostsADesktopWriteAPassOrFailsItWithTheReason) {
  ASSERT_TRUE(made);
  std::optional<Result<Db>> opened;
  ASSERT_NO_FATAL_FAILURE(open_past_an_older_read(opened, reader));
  Db& service = **opened;
  ASSERT_EQ(desktop.ask('W'), 1);
  ASSERT_EQ(::unlink((path.string() + "-wal").c_str()), 0);

  // Its own connection commits nothing past the removal.
  EXPECT_EQ(desktop.ask('w'), 0);
  // Nothing puts it right: the write and a speed test wait, then fail.
  Result<BenchmarkResult> run = fail("not run");
  std::thread speed_test([&] { run = run_manual_speed_test(); });
  EXPECT_EQ(desktop.ask('W'), 0);
  speed_test.join();
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().starts_with("Failed to open DB: ")) << run.error();
  EXPECT_NE(run.error().find("usage.db-wal is not the log the database's index describes"), std::string::npos)
      << run.error();

  // A write waiting meanwhile follows the service's pass. Its open lays a
  // log down at the name again once it tries.
  fs::remove(path.string() + "-wal");
  auto waiting = std::async(std::launch::async, [&] { return desktop.ask('W'); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(path.string() + "-wal"); }, kHangGuard));
  expect_put_right(service,
                   "usage.db-wal was removed while the service had it open; usage.db's rows were copied "
                   "from the service's own view");
  EXPECT_EQ(waiting.get(), 1);
  ASSERT_TRUE(insert_usage(service, "after-put-right.exe", 1));
  EXPECT_EQ(reader.ask('e'), 0);

  // Seen from another process: every row, the two written, a sound file.
  expect_seen_by(desktop, 201, 2);
}

// The log removed once a checkpoint took all of it: another program's next
// write starts a new log at its name, as SQLite does. The service's pass
// reads that log from then on; a checkpoint through its old connection
// would have written the new log's frames from the old file.
TEST_F(UnderTheServicesConnection, ALogRemovedAfterACheckpointLeavesTheNewLogAnotherProgramStarted) {
  ASSERT_TRUE(made);
  ASSERT_EQ(desktop.ask('W'), 1);
  auto service = open_loop_usage_db(path, real_clock());
  ASSERT_TRUE(service) << service.error();
  ASSERT_TRUE(insert_usage(*service, "service.exe", 200));
  ASSERT_TRUE(checkpoint_usage_db(*service));
  ASSERT_EQ(::unlink((path.string() + "-wal").c_str()), 0);

  EXPECT_EQ(desktop.ask('W'), 1);
  expect_put_right(*service,
                   "usage.db-wal was removed while the service had it open; every page its log held was in "
                   "usage.db already");
  ASSERT_TRUE(insert_usage(*service, "service.exe", 1));
  ASSERT_TRUE(checkpoint_usage_db(*service));
  expect_seen_by(desktop, 201, 2);
}

// The index removed under the service's connection, while another
// program's reader keeps an older state: the database is copied from the
// service's own view, and the line says the index was removed.
TEST_F(UnderTheServicesConnection, ARemovedIndexIsPutRightByACopyAndTheLineSaysSo) {
  ASSERT_TRUE(made);
  std::optional<Result<Db>> opened;
  ASSERT_NO_FATAL_FAILURE(open_past_an_older_read(opened, reader));
  ASSERT_EQ(::unlink((path.string() + "-shm").c_str()), 0);

  expect_put_right(**opened,
                   "usage.db-shm was removed while the service had it open; usage.db's rows were copied "
                   "from the file and its log");
  EXPECT_EQ(reader.ask('e'), 0);
  EXPECT_EQ(desktop.ask('W'), 1);
  expect_seen_by(desktop, 200, 1);
}

// The index removed under the service's connection, and a desktop write
// before the service's pass: the write builds an index of its own over the
// same log and commits there. The copy that puts the names right holds it,
// with or without a reader of an older state.
TEST_F(UnderTheServicesConnection, ADesktopWriteBetweenARemovedIndexAndThePassIsKept) {
  ASSERT_TRUE(made);
  std::optional<Result<Db>> opened;
  ASSERT_NO_FATAL_FAILURE(open_past_an_older_read(opened, reader));
  ASSERT_EQ(::unlink((path.string() + "-shm").c_str()), 0);
  ASSERT_EQ(desktop.ask('W'), 1);
  expect_put_right(**opened,
                   "usage.db-shm was removed while the service had it open, and another program's connection laid "
                   "a new index down at its name; usage.db's rows were copied from the file and its log");
  EXPECT_EQ(reader.ask('e'), 0);
  expect_seen_by(desktop, 200, 1);
}

// The log removed while the service is stopped and another program's reader
// keeps an older state: that program's index counts frames that nothing at
// the name holds, and no connection reads through it. The start copies the
// file's own pages into a file of its own: the service starts, the rows the
// file holds are all there and the desktop reads them; what only the
// removed log held is lost, and the line says so.
TEST_F(UnderTheServicesConnection, ALogRemovedWhileTheServiceIsStoppedCostsOnlyWhatItAloneHeld) {
  ASSERT_TRUE(made);
  ASSERT_EQ(desktop.ask('W'), 1);
  {
    auto db = Db::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_usage(*db, "in-file.exe", 100));
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  ASSERT_EQ(reader.ask('b'), 100);
  ASSERT_EQ(desktop.ask('W'), 1);  // only in the log
  ASSERT_EQ(::unlink((path.string() + "-wal").c_str()), 0);

  auto service = open_loop_usage_db(path, real_clock());
  ASSERT_TRUE(service) << service.error() << test::read_text(service_log_path());
  const std::string log = test::read_text(service_log_path());
  EXPECT_NE(log.find("usage.db-wal was removed while another program had the database open; the "), std::string::npos)
      << log;
  EXPECT_NE(log.find("usage.db's rows were copied as the file holds them into a file of its own"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("cannot be used"), std::string::npos) << log;
  ASSERT_TRUE(insert_usage(*service, "after-start.exe", 1));
  EXPECT_EQ(reader.ask('e'), 0);
  expect_seen_by(desktop, 101, 1);
}

}  // namespace
}  // namespace brolt
