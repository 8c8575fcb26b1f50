/*
 * Checks the path from captured network events to rows in the usage database. Bytes gather per
 * process name in a delta map; a flush takes them, writes them in one transaction and puts them
 * back if that fails, and stores a throughput sample as well. The flush and the map are tested
 * alone first, then the pid-to-name cache, then the whole capture fed by a fake backend. The
 * capture fixture builds on the flush fixture, so both share its database, clock and log helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include "common/service_log.h"
#include "platform/testing/fake_traffic_capture.h"
#include "service/usage_capture.h"
#include "service/usage_db.h"
#include "tests/support/test_env.h"
#include "tests/support/usage_fixture.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// Processes as a test describes them; counts how often the system is asked.
class FakeProcessInfo final : public ProcessInfo {
 public:
  struct Proc {
    uint64_t start;
    std::string path;
  };
  // Keyed by pid. Queries look here afresh, so a test plays pid reuse by replacing an entry and
  // process exit by erasing it.
  std::map<uint32_t, Proc> procs;
  int start_queries = 0;
  int path_queries = 0;
  std::optional<uint64_t> start_time(uint32_t pid) override {
    ++start_queries;
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : std::optional<uint64_t>(it->second.start);
  }
  std::optional<std::string> image_path(uint32_t pid) override {
    ++path_queries;
    auto it = procs.find(pid);
    return it == procs.end() ? std::nullopt : std::optional<std::string>(it->second.path);
  }
};

struct Row {
  std::string name;
  int64_t sent, received, at;
  bool operator==(const Row&) const = default;
};

// Sorted by name, then by id, so the expected lists do not depend on the order in which the flush
// walks its map.
std::vector<Row> rows(Db& db) {
  std::vector<Row> out;
  auto st = db.prepare(
      "SELECT process_name, bytes_sent, bytes_received, recorded_at FROM usage_events ORDER BY process_name, id");
  while (*st->step()) out.push_back({st->col_text(0), st->col_int64(1), st->col_int64(2), st->col_int64(3)});
  return out;
}

class UsageFlushTest : public test::UsageDbTest {
 protected:
  void SetUp() override {
    UsageDbTest::SetUp();
    db = make_db();
  }
  void TearDown() override { set_service_log_echo(true); }
  // A log that was not created yet reads as empty text, so tests can count zero messages without
  // the file existing.
  std::string log() { return fs::exists(service_log_path()) ? test::read_text(service_log_path()) : ""; }
  size_t count_in_log(const std::string& needle) {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  Db db;
  FakeClock clock;
};

TEST_F(UsageFlushTest, EmptyMapWritesAndLogsNothing) {
  UsageDeltas none;
  auto n = flush_usage_deltas(db, none, 100);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(count_in_log("Flushed"), 0u);
}

TEST_F(UsageFlushTest, WritesOneRowPerActiveNameWithOneTimestamp) {
  // The idle name has no bytes in either direction and gets no row, so three entries give a count
  // of 2. Its entry is still cleared from the map.
  UsageDeltas d{{"curl", {10, 20}}, {"idle", {0, 0}}, {"firefox", {5, 0}}};
  auto n = flush_usage_deltas(db, d, 1'750'000'123);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(rows(db), (std::vector<Row>{{"curl", 10, 20, 1'750'000'123}, {"firefox", 5, 0, 1'750'000'123}}));
  EXPECT_EQ(count_in_log("Flushed 2 process network usage records to usage.db\n"), 1u);

  // A map of zero counts is not an empty map: the flush goes through and logs a count of 0, while
  // the empty map above logs nothing.
  UsageDeltas zeros{{"a", {0, 0}}, {"b", {0, 0}}};
  ASSERT_EQ(*flush_usage_deltas(db, zeros, 1), 0);
  EXPECT_EQ(count_in_log("Flushed 0 process network usage records to usage.db\n"), 1u);
}

TEST_F(UsageFlushTest, FailingInsertLeavesNoRowAndTheDeltasWhole) {
  // ABORT undoes the failing statement but leaves the transaction open, so the flush has to roll
  // back itself. A TEMP trigger belongs to this connection, which is the one the flush uses.
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON usage_events WHEN NEW.process_name = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  UsageDeltas d;
  // The good names allow inserts to succeed before the bad one is refused; an empty table
  // afterwards then shows that those were undone too.
  for (int i = 0; i < 20; ++i) d["app" + std::to_string(i)] = {1, 1};
  d["bad"] = {7, 8};
  UsageDeltas before = d;
  auto n = flush_usage_deltas(db, d, 5);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Insert failed for bad: refused");
  EXPECT_TRUE(rows(db).empty());
  EXPECT_EQ(d, before);
  // The connection is usable again: the transaction was rolled back.
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse"));
  // All 20 good entries and the formerly refused one are written from the same, untouched map.
  EXPECT_EQ(*flush_usage_deltas(db, d, 6), 21);
}

TEST_F(UsageFlushTest, BeginFailureIsReported) {
  // SQLite does not nest transactions, so the flush's own BEGIN fails while this one is open.
  ASSERT_TRUE(db.exec("BEGIN"));
  UsageDeltas d{{"x", {1, 1}}};
  auto n = flush_usage_deltas(db, d, 5);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("Failed to begin tx: ")) << n.error();
  EXPECT_EQ(d.size(), 1u);
}

TEST_F(UsageFlushTest, CountsPastTheStorableRangeAreClampedNotFatal) {
  // The column is a signed 64-bit integer, so 2^64 - 1 is stored as 2^63 - 1 with a log line, and
  // the row still counts as written.
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  UsageDeltas d{{"big", {huge, 3}}};
  ASSERT_EQ(*flush_usage_deltas(db, d, 9), 1);
  EXPECT_EQ(rows(db), (std::vector<Row>{{"big", std::numeric_limits<int64_t>::max(), 3, 9}}));
  EXPECT_EQ(count_in_log("exceeds the storable range"), 1u);
}

TEST(UsageDeltaMapTest, AddsMergesAndSaturates) {
  UsageDeltaMap map;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  map.add("a", TrafficDirection::Send, 10);
  map.add("a", TrafficDirection::Receive, 4);
  map.add("a", TrafficDirection::None, 99);
  map.add("b", TrafficDirection::None, 50);  // entry without bytes
  // Adding 5 to max - 1 would wrap around to 3; the sum stays at max instead.
  map.add("c", TrafficDirection::Send, max - 1);
  map.add("c", TrafficDirection::Send, 5);
  EXPECT_EQ(map.snapshot(), (UsageDeltas{{"a", {10, 4}}, {"b", {0, 0}}, {"c", {max, 0}}}));

  UsageDeltas taken = map.take();
  EXPECT_TRUE(map.empty());
  // Stands for an event that arrives between take and put_back. The returned bytes are merged with
  // it, 10 + 1 = 11, and do not replace it.
  map.add("a", TrafficDirection::Send, 1);
  map.put_back(taken);
  // The directions saturate separately: the sent count of c stays at max while its received count
  // goes from 0 to 1.
  map.put_back({{"c", {1, 1}}});
  EXPECT_EQ(map.snapshot(), (UsageDeltas{{"a", {11, 4}}, {"b", {0, 0}}, {"c", {max, 1}}}));
}

// A pid alone does not identify a process, so the cache also compares start times: the same pid
// with another start time is another process and is named anew.
TEST(PidNameCacheTest, NamesFollowTheProcessNotTheId) {
  FakeProcessInfo info;
  info.procs[100] = {1000, "/usr/bin/curl"};
  info.procs[200] = {2000, "/"};  // no last component
  PidNameCache cache(info);

  EXPECT_EQ(process_name_for_pid(cache, 100), "curl");
  EXPECT_EQ(process_name_for_pid(cache, 200), "/");
  EXPECT_EQ(process_name_for_pid(cache, 300), "PID:300");  // gone before its first lookup
  EXPECT_EQ(process_name_for_pid(cache, 300), "PID:300");
  const int paths = info.path_queries;
  EXPECT_EQ(process_name_for_pid(cache, 100), "curl");
  EXPECT_EQ(info.path_queries, paths);  // a hit does not ask for the path again

  // The id is reused by another program: it gets that program's name.
  info.procs[100] = {5000, "/usr/lib/firefox/firefox"};
  EXPECT_EQ(process_name_for_pid(cache, 100), "firefox");
  // The PID:300 placeholder is not final; once a process is found under that id, its real name
  // replaces it.
  info.procs[300] = {6000, "/usr/bin/wget"};
  EXPECT_EQ(process_name_for_pid(cache, 300), "wget");
  // Gone now: the last known process of that id keeps its name.
  info.procs.erase(100);
  EXPECT_EQ(process_name_for_pid(cache, 100), "firefox");
  EXPECT_EQ(cache.size(), 3u);  // one entry per id, old processes replaced

  // What the capture knew at the time wins over asking the system.
  const int starts = info.start_queries;
  // Pid 400 is unknown to the fake, so the name can only come from the arguments. With start time
  // 77 the first name is kept; 78 means a new process, whose name is taken.
  EXPECT_EQ(process_name_for_pid(cache, 400, 77, "node"), "node");
  EXPECT_EQ(process_name_for_pid(cache, 400, 77, "ignored"), "node");
  EXPECT_EQ(process_name_for_pid(cache, 400, 78, "deno"), "deno");
  EXPECT_EQ(info.start_queries, starts);
}

// Ids 0 and 4 have fixed names, which win even over a name supplied by the capture.
TEST(PidNameCacheTest, SystemIdsNeverReachTheSystem) {
  FakeProcessInfo info;
  PidNameCache cache(info);
  EXPECT_EQ(process_name_for_pid(cache, 4), "System");
  EXPECT_EQ(process_name_for_pid(cache, 0), "System Idle Process");
  EXPECT_EQ(process_name_for_pid(cache, 0, std::nullopt, "swapper"), "System Idle Process");
  EXPECT_EQ(info.start_queries + info.path_queries, 0);
}

// Uses the real process information of the system. The expected name is that of the test
// executable, so renaming the program breaks this test.
TEST(PidNameCacheTest, RealProcessesAreNamedByTheirProgram) {
  PidNameCache cache;
  EXPECT_EQ(process_name_for_pid(cache, static_cast<uint32_t>(::getpid())), "test_service");
  auto self_start = system_process_info().start_time(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self_start);
  EXPECT_GT(*self_start, 0u);
  // This pid lies far above the range Linux hands out, so no process can have it.
  EXPECT_EQ(system_process_info().start_time(0x7ffffff0u), std::nullopt);
}

class UsageCaptureTest : public UsageFlushTest {
 protected:
  FakeProcessInfo info;
  FakeCaptureBackend backend;  // outlives the capture, which stops it
  // Members are destroyed in reverse order, so the clock, info and backend outlive the capture
  // that uses them. The last argument is the name whose traffic counts as the service's own.
  UsageCapture capture{clock, info, "brolt-service"};
  void start() { capture.start({&backend}); }
  // A refused event fails the test, but the assertion only leaves this helper; the test body goes
  // on.
  void emit(uint32_t pid, const char* name, TrafficDirection dir, uint64_t bytes) {
    ASSERT_TRUE(backend.emit({pid, dir, bytes, 1, name}));
  }
  double last_sample() {
    auto st = db.prepare("SELECT throughput_kbps FROM throughput_samples ORDER BY id DESC");
    EXPECT_TRUE(*st->step());
    return st->col_double(0);
  }
};

TEST_F(UsageCaptureTest, EventsBecomeRowsAndAThroughputSample) {
  start();
  EXPECT_EQ(count_in_log("Traffic capture mechanism: fake\n"), 1u);
  EXPECT_EQ(count_in_log("ETW Trace session active. Collecting kernel network telemetry.\n"), 1u);
  EXPECT_EQ(count_in_log("Traffic capture fell back"), 0u);
  emit(10, "curl", TrafficDirection::Send, 1000);
  emit(11, "curl", TrafficDirection::Receive, 4000);  // a second instance shares the row
  emit(12, "app", TrafficDirection::None, 700);       // no direction: entry only
  emit(13, "brolt-service", TrafficDirection::Receive, 5120);
  EXPECT_TRUE(capture.has_pending_deltas());

  // Own traffic is counted as usage but is not line activity.
  auto window = capture.idle().with_lock([](IdleMonitor& m) {
    uint64_t sum = 0;
    for (auto& e : m.window) sum += e.bytes;
    return sum;
  });
  // 1000 + 4000 + 700: traffic without a direction counts as line activity, the service's own 5120
  // bytes do not.
  EXPECT_EQ(window, 5700u);

  // Set after the events were emitted: rows carry the time of the flush, not of the traffic.
  clock.set_unix(1'760'000'000);
  capture.flush(db, 10.0);
  EXPECT_FALSE(capture.has_pending_deltas());
  EXPECT_EQ(rows(db),
            (std::vector<Row>{{"brolt-service", 0, 5120, 1'760'000'000}, {"curl", 1000, 4000, 1'760'000'000}}));
  // The sample is in KiB per second and sums the directed bytes, 1000 + 4000 + 5120 = 10120. Here
  // the service's own traffic is included and the 700 bytes without direction are not.
  EXPECT_DOUBLE_EQ(last_sample(), 10120.0 / 1024.0 / 10.0);
  EXPECT_EQ(capture.idle().with_lock([](IdleMonitor& m) { return m.samples.size(); }), 1u);
}

TEST_F(UsageCaptureTest, FailedFlushPutsTheBytesBack) {
  start();
  ASSERT_TRUE(
      db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON usage_events BEGIN SELECT RAISE(ABORT, 'disk'); END;"));
  emit(10, "curl", TrafficDirection::Send, 1000);
  capture.flush(db, 15.0);
  EXPECT_EQ(count_in_log("Flush error: Insert failed for curl: disk\n"), 1u);
  EXPECT_TRUE(rows(db).empty());
  EXPECT_TRUE(capture.has_pending_deltas());

  // Joins the 1000 bytes put back by the failed flush, so the next one writes a single row of
  // 1024.
  emit(10, "curl", TrafficDirection::Send, 24);
  ASSERT_TRUE(db.exec("DROP TRIGGER refuse"));
  capture.flush(db, 15.0);
  ASSERT_EQ(rows(db).size(), 1u);
  EXPECT_EQ(rows(db)[0].sent, 1024);
  // Both flushes stored a sample, the failed one too.
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM throughput_samples"), 2);
}

// With no backend able to start, the throughput comes from the interface counter: 61440 bytes /
// 1024 / 60 s = 1.0. Such bytes belong to no process, so no usage row appears.
TEST_F(UsageCaptureTest, PollingModeSamplesTheInterfaceBytes) {
  FakeCaptureBackend broken("ebpf", CaptureError{CaptureErrorKind::Os, 1, "attach"});
  FakeCaptureBackend missing("poller", CaptureError{CaptureErrorKind::AlreadyExists});
  capture.start({&broken, &missing});
  EXPECT_TRUE(capture.polling_mode());
  EXPECT_EQ(count_in_log("ETW trace session unavailable (ebpf: OS error 1: attach; poller: session already exists). "
                         "Running in polling mode.\n"),
            1u);
  capture.idle().with_lock([](IdleMonitor& m) { record_interface_bytes(m, 61440); });
  capture.flush(db, 60.0);
  EXPECT_DOUBLE_EQ(last_sample(), 1.0);
  EXPECT_TRUE(rows(db).empty());
}

// Backends are tried in the order given, and the log keeps the reason why the earlier one was
// passed over.
TEST_F(UsageCaptureTest, LaterBackendRunsWhenTheFirstCannotStart) {
  FakeCaptureBackend broken("ebpf", CaptureError{CaptureErrorKind::InvalidHandle});
  capture.start({&broken, &backend});
  EXPECT_FALSE(capture.polling_mode());
  EXPECT_EQ(count_in_log("Traffic capture mechanism: fake\n"), 1u);
  EXPECT_EQ(count_in_log("Traffic capture fell back to fake because ebpf: invalid trace handle\n"), 1u);
}

TEST_F(UsageCaptureTest, ShutdownStopsTheCaptureBeforeTheLastWrite) {
  start();
  emit(10, "curl", TrafficDirection::Receive, 300);
  // Writes the remaining deltas but, unlike flush, stores no throughput sample.
  capture.shutdown(db);
  EXPECT_FALSE(backend.running());
  EXPECT_FALSE(backend.emit({10, TrafficDirection::Receive, 1, 1, "curl"}));
  EXPECT_EQ(rows(db).size(), 1u);
  EXPECT_EQ(*db.query_int64("SELECT count(*) FROM throughput_samples"), 0);
}

TEST_F(UsageCaptureTest, ProviderEventsReachTheMapAndTheIdleWindow) {
  auto ctx = capture.context();
  info.procs[7] = {70, "/opt/app/app.exe"};
  // The PID property is 0, so the event's own process id, 7, decides the name.
  on_kernel_network_event(ctx, {"TcpIp", "Send", 0, 7, {{"PID", 0}, {"size", 1500}}});
  // Zero bytes change neither the count of app.exe nor the idle window, which keeps its one entry.
  on_kernel_network_event(ctx, {"TcpIp", "Accept", 15, 7, {{"PID", 7}, {"size", 0}}});
  on_kernel_network_event(ctx, {"TcpIp", "Recv", 0, 9, {{"PID", 9}}});  // no size: nothing at all
  EXPECT_EQ(capture.deltas().snapshot(), (UsageDeltas{{"app.exe", {1500, 0}}}));
  EXPECT_EQ(capture.idle().with_lock([](IdleMonitor& m) { return m.window.size(); }), 1u);
  on_kernel_network_event(ctx, {"", "", 12, 5, {{"PID", 5}, {"dsize", 0}}});  // zero bytes: entry only
  EXPECT_EQ(capture.deltas().snapshot().at("PID:5"), (ByteCounts{0, 0}));
  EXPECT_EQ(capture.idle().with_lock([](IdleMonitor& m) { return m.window.front().bytes; }), 1500u);
}

TEST_F(UsageCaptureTest, NoByteIsLostWhileFlushesRaceTheCapture) {
  start();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> sent{0};
  std::thread producer([&] {
    for (uint32_t i = 0; i < 20000; ++i) {
      // Seven names keep recurring, so new bytes often meet entries that a flush is just taking.
      backend.emit({100 + i % 7, TrafficDirection::Send, 3, 1, "p" + std::to_string(i % 7)});
      sent += 3;
    }
    done = true;
  });
  while (!done) capture.flush(db, 1.0);
  // The producer must have finished before shutdown, which writes what arrived after the last
  // flush in the loop. The rows then add up to 20000 * 3 = 60000 bytes.
  producer.join();
  capture.shutdown(db);
  EXPECT_EQ(static_cast<uint64_t>(*db.query_int64("SELECT sum(bytes_sent) FROM usage_events")), sent.load());
}

}  // namespace
}  // namespace brolt
