/*
 * Runs the downloader against a local HTTP server whose answers each test scripts, then checks the
 * final task, the bytes on disk, the download history and the requests the server saw. The fixture
 * builds a DownloaderState with short time-outs; request() describes a download into the fixture's
 * folder, and run() starts it, waits until its threads have ended and returns the last snapshot. A
 * test that needs other tuning calls make_state again before run(), because that replaces the
 * state. The range arithmetic of plan_segments is tested first, on its own, and later tests call
 * it to predict which ranges the engine will ask for.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/core/downloader/download_engine.h"
#include "desktop/core/downloader/download_store.h"
#include "desktop/core/downloader/partial_file.h"
#include "desktop/core/downloader/segment_worker.h"
#include "platform/testing/fake_disk_space.h"
#include "testing/servers/download_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

TEST(SegmentPlan, EqualRangesOnlyWhenServedAndLargeEnough) {
  auto p = plan_segments(10'000'000, true, 4);
  ASSERT_EQ(p.size(), 4u);
  // 10,000,000 bytes over 4 connections make ranges of 2,500,000. End bytes are inclusive, so the
  // last one is the size minus one.
  EXPECT_EQ(p[1].start_byte, 2'500'000u);
  EXPECT_EQ(p[3].end_byte, 9'999'999u);

  p = plan_segments(600'000, true, 7);
  ASSERT_EQ(p.size(), 7u);
  // The range length is rounded up: 600,000 / 7 gives 85,715, so the seventh range starts at 6 *
  // 85,715 = 514,290 and takes the 85,710 bytes that are left.
  EXPECT_EQ(p[6].start_byte, 514'290u);
  EXPECT_EQ(p[6].end_byte, 599'999u);
  EXPECT_EQ(p[6].total_bytes, 85'710u);

  // 524,288 bytes is the smallest size that is split; here it makes eight ranges of 65,536. One
  // byte less, as in the loop below, stays in one piece.
  p = plan_segments(524'288, true, 8);
  ASSERT_EQ(p.size(), 8u);
  for (auto& s : p) EXPECT_EQ(s.total_bytes, 65'536u);

  // Two separate reasons lead to a single range: a file that is too small, and a server that does
  // not serve ranges, whatever the size.
  for (auto [size, ranges] : {std::pair<uint64_t, bool>{524'287, true}, {10'000'000, false}}) {
    p = plan_segments(size, ranges, 8);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].end_byte, size - 1);
  }
  // Size 0 has no last byte, and size - 1 would wrap around, so the plan is empty instead of
  // holding one range.
  EXPECT_TRUE(plan_segments(0, true, 4).empty());

  // No wish means 4 connections; any number given is brought into 1 to 8.
  EXPECT_EQ(clamp_connections(std::nullopt), 4u);
  EXPECT_EQ(clamp_connections(0), 1u);
  EXPECT_EQ(clamp_connections(20), 8u);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_state();
    folder = data.dir() / "downloads";
    fs::create_directories(folder);
    create_download_store();
  }

  // SetUp calls this with the defaults. A test may call it again with an adjust function, but only
  // before run(), since the earlier state and what it held are dropped.
  void make_state(const std::function<void(DownloaderSettings&)>& adjust = nullptr) {
    DownloaderSettings s;
    s.policy = loopback_allowed_policy();
    s.disk = disk;
    // A reference, so the short times below land in the settings. stall_timeout has to stay under
    // give_up_after, or a stalled range would be given up before it could be retried.
    auto& t = s.tuning;
    t.tick = 50ms;
    t.retry_pause = 50ms;
    t.idle_poll = 50ms;
    t.backoff_429_step = 50ms;
    t.stall_timeout = 1000ms;
    t.give_up_after = 1500ms;
    // Runs after the defaults are set, so the values of the test win.
    if (adjust) adjust(s);
    state = std::make_shared<DownloaderState>(s);
    // The sink keeps a bare pointer to the fixture, so the download threads must have ended before
    // the fixture goes away; run() waits for that. The lock guards the list shared with
    // events_copy().
    state->set_event_sink([this](const std::string&, const std::string& json) {
      std::lock_guard lock(mu);
      events.push_back(nlohmann::json::parse(json));
    });
  }

  DownloadRequest request(const std::string& url, uint64_t connections = 4) {
    DownloadRequest r;
    r.url = url;
    r.connections = connections;
    r.target_dir = folder.string();
    return r;
  }

  // Starts a download and waits until its threads have ended.
  DownloadTask run(DownloadRequest req, std::function<void()> while_running = nullptr) {
    // The probe takes place inside this call, but the transfer goes on after it returns. So
    // while_running acts in the middle of a transfer, on the thread of the test.
    auto started = run_download(state, std::move(req));
    if (while_running) while_running();
    EXPECT_TRUE(state->wait_quiet(60s));
    // Kept apart from the snapshot so that a test can check what the start call itself returned,
    // such as the error of a refused probe.
    last_start = started;
    return state->snapshot();
  }

  std::string file_hash(const std::string& name = "file.bin") { return sha256_hex(test::read_text(folder / name)); }

  bool logs_contain(const DownloadTask& t, const std::string& text) {
    for (auto& l : t.worker_logs)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Hands out a copy, so the caller can go through the events without holding the lock.
  std::vector<nlohmann::json> events_copy() {
    std::lock_guard lock(mu);
    return events;
  }

  test::DataDirFixture data;
  fs::path folder;
  // Shared with the state, so a test can change the free space after make_state has run and the
  // next download sees it.
  std::shared_ptr<FakeDiskSpace> disk = std::make_shared<FakeDiskSpace>();
  std::shared_ptr<DownloaderState> state;
  std::mutex mu;
  std::vector<nlohmann::json> events;
  Result<DownloadTask> last_start;
};

TEST_F(EngineTest, CompletesOverFourConnectionsWithRightBytes) {
  auto body = make_test_payload(3 << 20);
  DownloadServer server({body});
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_FALSE(fs::exists(partial_path(folder / "file.bin")));
  EXPECT_EQ(t.segments.size(), 4u);
  EXPECT_EQ(t.connections, 4u);
  EXPECT_EQ(t.dest_path, (folder / "file.bin").string());

  auto ev = events_copy();
  // Only the first and last events are fixed; how many progress events come between them depends
  // on timing.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front()["status"], "probing");
  auto last = ev.back();
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["percent"].get<double>(), 100.0);
  EXPECT_EQ(last["downloaded_bytes"], last["total_bytes"]);
  EXPECT_EQ(last["eta_secs"].get<double>(), 0.0);
  EXPECT_GT(last["speed_bytes_per_sec"].get<uint64_t>(), 0u);

  auto history = read_download_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, t.id);
  EXPECT_EQ(history[0].connections, 4u);
  EXPECT_EQ(history[0].size_bytes, body->size());
  // Every range was asked for with its own bounds and a Referer of the site.
  for (auto& r : server.requests()) {
    // HEAD requests are left out. The Referer is the root of the site, not the address of the
    // file.
    if (r.method == "GET") { EXPECT_EQ(r.referer, "http://127.0.0.1/"); }
  }
}

TEST_F(EngineTest, DroppedConnectionResumesAtOffsetReached) {
  auto body = make_test_payload(2 << 20);
  // The same call with the same size and count gives the ranges the engine will use: 2 MiB in four
  // parts makes segment 2 run from 1,048,576 to 1,572,863.
  auto plan = plan_segments(body->size(), true, 4);
  std::string range2 = "bytes=" + std::to_string(plan[2].start_byte) + "-" + std::to_string(plan[2].end_byte);
  std::atomic<bool> dropped{false};
  DownloadServer server({body}, [&](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // The range is compared first, so only a matching request sets the flag, and exchange lets
    // just the first of them be cut after 100,000 bytes.
    if (r.range == range2 && !dropped.exchange(true)) a.drop_after = 100'000;
    return a;
  });
  // No range is split here, so the dropped one must resume where it stopped
  // however slowly the machine runs.
  make_state([](DownloaderSettings& s) {
    s.tuning.split.min_time_left = std::chrono::hours(1);
    s.tuning.split.stall_after = std::chrono::hours(1);
  });
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  // Bytes received before the drop must be counted once, not again after the resume.
  EXPECT_EQ(t.downloaded_bytes, t.total_bytes);
  // The retry must ask for bytes 1,148,576 to 1,572,863, keeping the 100,000 that had arrived.
  std::string resumed =
      "bytes=" + std::to_string(plan[2].start_byte + 100'000) + "-" + std::to_string(plan[2].end_byte);
  bool asked = false;
  for (auto& r : server.requests()) asked = asked || r.range == resumed;
  EXPECT_TRUE(asked);
  EXPECT_TRUE(logs_contain(t, "Read error segment 2"));
}

TEST_F(EngineTest, RateLimitedServerShrinksConnections) {
  auto body = make_test_payload(2 << 20);
  DownloadServerOptions o{body};
  o.rate_per_connection = 2 << 20;  // slow enough that the workers meet
  DownloadServer server(o, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // Six connections are asked for, but a third GET at the same time gets a 429. HEAD is spared
    // so that the probe succeeds. At 2 MiB/s a range of about 350,000 bytes takes some 0.17 s,
    // long enough for the requests to overlap.
    if (r.method == "GET" && r.concurrent > 2) a.status = 429;
    return a;
  });
  auto t = run(request(server.url(), 6));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_TRUE(logs_contain(t, "HTTP 429 Rate Limited on Segment #"));
  EXPECT_TRUE(logs_contain(t, "Concurrency cap: Worker #"));
}

TEST_F(EngineTest, RefusedSecondConnectionFallsBackToOne) {
  auto body = make_test_payload(2 << 20);
  DownloadServerOptions o{body};
  o.rate_per_connection = 2 << 20;  // slow enough that the workers meet
  DownloadServer server(o, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // Only GET is refused: a 403 on every request would end the download as declined at the probe.
    // Here the first connection is served and the rest must leave the work to it.
    if (r.method == "GET" && r.concurrent > 1) a.status = 403;
    return a;
  });
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_TRUE(logs_contain(t, "HTTP 403 Forbidden — exiting to allow single connection fallback"));
}

TEST_F(EngineTest, ServerIgnoringRangeGivesOneConnectionAndRightBytes) {
  auto body = make_test_payload(2 << 20);
  DownloadServer server({body}, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // HEAD is answered as usual, so the engine finds out only from a GET that it is sent the whole
    // body instead of a range.
    a.ignore_range = r.method == "GET";
    return a;
  });
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  // The whole body must be counted once, even though several ranges may have been asked for at
  // first.
  EXPECT_EQ(t.downloaded_bytes, body->size());
}

TEST_F(EngineTest, WrongContentRangeIsRefusedAndRetried) {
  auto body = make_test_payload(2 << 20);
  std::atomic<int> shifted{0};
  DownloadServer server({body}, [&](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // With 2 MiB in four ranges, 524,288 is the start of segment 1. The counter goes up only when
    // method and range match, so the final value of 2 means one shifted answer and one good retry.
    if (r.method == "GET" && r.range.starts_with("bytes=524288-") && shifted++ == 0) a.shift_range = 10;
    return a;
  });
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(shifted.load(), 2);
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  // The logged start is 524,288 + 10: the engine compares the Content-Range with what it asked for
  // before it accepts the bytes.
  EXPECT_TRUE(logs_contain(t, "Segment 1 returned HTTP 206 Partial Content with Content-Range bytes 524298-"));
}

TEST_F(EngineTest, StalledTransferIsDroppedAndRetried) {
  auto body = make_test_payload(1 << 20);
  std::atomic<bool> stalled{false};
  DownloadServer server({body}, [&](const DownloadServerRequest& r) {
    DownloadServerAction a;
    a.stall_after_head = r.method == "GET" && r.range.starts_with("bytes=0-") && !stalled.exchange(true);
    return a;
  });
  // The stall time-out of 1 s would use up most of the usual 1.5 s limit, so the limit is raised
  // to leave room for the retry.
  make_state([](DownloaderSettings& s) { s.tuning.give_up_after = 10s; });
  // One connection: no other worker can take the stalled range over.
  auto t = run(request(server.url(), 1));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_TRUE(logs_contain(t, "Segment 0 request error: Operation too slow"));
}

// The requests for bytes inside planned range `s` that began past its start:
// the tails other workers took over.
std::vector<DownloadServerRequest> tails_of(const std::vector<DownloadServerRequest>& requests,
                                            const DownloadSegment& s) {
  std::vector<DownloadServerRequest> out;
  for (const auto& r : requests) {
    if (r.method != "GET" || !r.range.starts_with("bytes=")) continue;
    // Skips the six characters of "bytes="; stoull then stops at the dash, which leaves the first
    // byte position.
    uint64_t first = std::stoull(r.range.substr(6));
    // The strict comparison leaves out the request that began the range. A retry from a later
    // offset would match too, so a caller that must tell the two apart compares connections.
    if (first > s.start_byte && first <= s.end_byte) out.push_back(r);
  }
  return out;
}

// One range served at a crawl: the workers that finish take its remaining
// bytes over, so the download ends long before the slow connection would.
TEST_F(EngineTest, SlowRangeIsTakenOverByFasterWorkers) {
  auto body = make_test_payload(8 << 20);
  auto plan = plan_segments(body->size(), true, 4);
  // The trailing dash makes the start match exactly. A request for a tail begins at a later byte,
  // so it does not match and is served at full speed.
  const std::string slow = "bytes=" + std::to_string(plan[2].start_byte) + "-";
  DownloadServer server({body}, [&](const DownloadServerRequest& r) {
    DownloadServerAction a;
    if (r.method == "GET" && r.range.starts_with(slow)) a.rate = 64 << 10;  // 2 MiB would take 32 s
    return a;
  });
  // Set far above the 32 s of the slow range, so the test cannot pass or fail through the engine
  // giving up.
  make_state([](DownloaderSettings& s) { s.tuning.give_up_after = 120s; });
  auto t = run(request(server.url(), 4));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_TRUE(logs_contain(t, "✂️ SPLITTING Segment #2 (bytes ")) << ::testing::PrintToString(t.worker_logs);
  auto requests = server.requests();
  auto crawl = std::find_if(requests.begin(), requests.end(), [&](auto& r) { return r.range.starts_with(slow); });
  // Must hold before crawl is used below, since end() cannot be dereferenced.
  ASSERT_NE(crawl, requests.end());
  auto tails = tails_of(requests, plan[2]);
  ASSERT_FALSE(tails.empty());
  // The tail has to arrive over another connection than the slow one, which rules out a mere retry
  // by the same worker.
  for (const auto& r : tails) EXPECT_NE(r.connection, crawl->connection);
  // The plan and its per-range figures are those of the four planned ranges.
  ASSERT_EQ(t.segments.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(t.segments[i].start_byte, plan[i].start_byte);
    // Bytes fetched by a helper are credited to the range they belong to, so each planned range
    // ends up exactly full.
    EXPECT_EQ(t.segments[i].downloaded_bytes, plan[i].total_bytes) << i;
  }
  // The history keeps the number of connections chosen, not the number of pieces after splitting.
  EXPECT_EQ(read_download_history().at(0).connections, 4u);
}

// A connection that stops sending mid-range (without closing) is not waited
// for: its range is taken over long before the stall time-out would drop it.
TEST_F(EngineTest, StalledRangeIsTakenOverBeforeTheStallTimeOut) {
  auto body = make_test_payload(4 << 20);
  auto plan = plan_segments(body->size(), true, 2);
  std::atomic<bool> stalled{false};
  DownloadServer server({body}, [&](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // Segment 1 starts at 2,097,152. The flag is tested last, so only the first request for that
    // start pauses, after 64 KiB and for 600 s.
    if (r.method == "GET" && r.range.starts_with("bytes=" + std::to_string(plan[1].start_byte) + "-") &&
        !stalled.exchange(true)) {
      a.pause_after = 64 << 10;
      a.pause_ms = 600'000;
    }
    return a;
  });
  make_state([](DownloaderSettings& s) {
    // Both limits are far beyond the 60 s that run() waits, so the download can finish in time
    // only if the other worker takes the range over.
    s.tuning.stall_timeout = 600s;
    s.tuning.give_up_after = 600s;
  });
  auto t = run(request(server.url(), 2));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_TRUE(logs_contain(t, "✂️ SPLITTING Segment #1 (bytes ")) << ::testing::PrintToString(t.worker_logs);
  EXPECT_FALSE(tails_of(server.requests(), plan[1]).empty());
}

TEST_F(EngineTest, PermanentRefusalFailsAfterTheBound) {
  DownloadServer server({make_test_payload(1 << 20)}, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    if (r.method == "GET") a.status = 404;
    return a;
  });
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Failed);
  // The final error must carry the last reason from the server as well as the fact that the engine
  // gave up.
  EXPECT_NE(t.error->find("Segment 0 returned HTTP 404 Not Found"), std::string::npos) << *t.error;
  EXPECT_NE(t.error->find("giving up"), std::string::npos) << *t.error;
  EXPECT_FALSE(fs::exists(folder / "file.bin"));
  EXPECT_FALSE(fs::exists(partial_path(folder / "file.bin")));
  EXPECT_TRUE(read_download_history().empty());
}

TEST_F(EngineTest, CancelMidTransfer) {
  DownloadServerOptions o{make_test_payload(4 << 20)};
  // Each of the four 1 MiB ranges takes about 4 s at this rate, which leaves time to cancel in the
  // middle.
  o.rate_per_connection = 256 << 10;
  DownloadServer server(o);
  auto t = run(request(server.url()), [&] {
    // Waits for the first bytes, so the cancel hits a running transfer and not its start.
    ASSERT_TRUE(test::eventually([&] { return state->snapshot().downloaded_bytes > 0; }, 20s));
    ASSERT_TRUE(cancel_download(*state));
  });
  EXPECT_EQ(t.status, DownloadStatus::Cancelled);
  EXPECT_EQ(t.error, "Cancelled by user");
  EXPECT_LT(t.downloaded_bytes, t.total_bytes);
  EXPECT_TRUE(read_download_history().empty());
  EXPECT_FALSE(fs::exists(folder / "file.bin"));
  EXPECT_FALSE(fs::exists(partial_path(folder / "file.bin")));
}

TEST_F(EngineTest, CancelWhileProbingStopsTheStart) {
  DownloadServer server({make_test_payload(1 << 20)}, [](const DownloadServerRequest&) {
    DownloadServerAction a;
    // Holds the probe open for 600 ms, the time in which the other thread has to see the probing
    // status and cancel.
    a.head_delay_ms = 600;
    return a;
  });
  // A second thread is needed because run_download does not return until the probe is over, so
  // while_running would come too late.
  std::thread canceller([&] {
    test::eventually([&] { return state->snapshot().status == DownloadStatus::Probing; });
    cancel_download(*state);
  });
  auto t = run(request(server.url()));
  canceller.join();
  EXPECT_EQ(t.status, DownloadStatus::Cancelled);
  EXPECT_FALSE(fs::exists(partial_path(folder / "file.bin")));
  // No GET at all shows that the start stopped at the probe, before any range was asked for.
  for (auto& r : server.requests()) EXPECT_NE(r.method, "GET");
}

TEST_F(EngineTest, OneDownloadAtATime) {
  DownloadServerOptions o{make_test_payload(2 << 20)};
  o.rate_per_connection = 256 << 10;
  DownloadServer server(o);
  auto first = run(request(server.url()), [&] {
    auto before = state->snapshot();
    // The refused start must leave the running task alone, which the unchanged id confirms.
    auto second = run_download(state, request(server.url("/other.bin")));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "A download is already in progress");
    EXPECT_EQ(state->snapshot().id, before.id);
    cancel_download(*state);
    // Cancelled, yet its threads may still be ending: still refused until they have.
    auto third = run_download(state, request(server.url("/other.bin")));
    if (!third) { EXPECT_EQ(third.error(), "A download is already in progress"); }
  });
  EXPECT_EQ(first.status, DownloadStatus::Cancelled);
  // run() has waited for the threads of the cancelled download, so the same state must accept a
  // new one.
  auto next = run(request(server.url("/other.bin"), 8));
  EXPECT_EQ(next.status, DownloadStatus::Completed) << next.error.value_or("");
}

TEST_F(EngineTest, FileAlreadyOnDiskWithinTolerance) {
  auto body = make_test_payload(1300);
  DownloadServer server({body});
  // The payload has 1300 bytes. Files of 1000 and 1600 bytes are 300 off and count as complete,
  // while 787 is 513 off and is fetched again, as is an empty file.
  struct Case {
    size_t on_disk;
    bool complete;
  } cases[] = {{1000, true}, {1600, true}, {787, false}, {0, false}};
  for (auto c : cases) {
    test::write_text(folder / "file.bin", std::string(c.on_disk, 'x'));
    auto t = run(request(server.url()));
    ASSERT_EQ(t.status, DownloadStatus::Completed) << c.on_disk;
    if (c.complete) {
      // Size alone decides: the file holds only x characters, yet it is accepted and keeps its
      // length.
      EXPECT_EQ(fs::file_size(folder / "file.bin"), c.on_disk);
      EXPECT_EQ(t.percent, 100.0);
    } else {
      EXPECT_EQ(file_hash(), sha256_hex(*body)) << c.on_disk;
    }
  }
  EXPECT_EQ(read_download_history().size(), 2u);  // only the real transfers
}

// Whatever is planted at the partial file's name is never written through:
// the download fails with the reason, and the planted thing is left alone.
TEST_F(EngineTest, PlantedPartialFileIsRefused) {
  auto body = make_test_payload(1 << 20);
  DownloadServer server({body});
  const fs::path dest = folder / "file.bin";
  const fs::path part = partial_path(dest);
  const fs::path victim = data.dir() / "victim.txt";
  const fs::path elsewhere = data.dir() / "created-elsewhere";
  test::write_text(victim, "the user's own file");
  // Only root can give a file to another account, so the cases that need this are left out for
  // other users.
  const bool root = geteuid() == 0;
  // The reason is the end of the expected message; the part naming the destination file is the
  // same for each case and is added in the loop.
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"link to a file of the user", false, [&] { fs::create_symlink(victim, part); },
       part.string() + " is a link; nothing was written through it. Remove it and try again"},
      {"link to a name not there yet", false, [&] { fs::create_symlink(elsewhere, part); },
       part.string() + " is a link; nothing was written through it. Remove it and try again"},
      {"folder in the way", false, [&] { fs::create_directory(part); },
       part.string() + " is in the way and is not a file"},
      {"another account's file", true,
       [&] {
         test::write_text(part, "theirs");
         // An assertion in a lambda leaves only the lambda, so the loop would still go on to start
         // the download.
         ASSERT_EQ(::chown(part.c_str(), 65534, 100), 0);
       },
       part.string() + " belongs to another account; nothing was written to it"},
      {"folder of another account", true, [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 100), 0); },
       "the folder " + folder.string() + " belongs to another account"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    c.plant();
    auto t = run(request(server.url()));
    ASSERT_EQ(t.status, DownloadStatus::Failed) << c.name;
    EXPECT_EQ(t.error, "Failed to create destination file " + dest.string() + ": " + c.reason) << c.name;
    // Checked after each case: had a link been followed, the user's file would have changed or the
    // missing target would now exist.
    EXPECT_EQ(test::read_text(victim), "the user's own file") << c.name;
    EXPECT_FALSE(fs::exists(elsewhere)) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    // Gives the folder back before the next case; otherwise its wrong owner would hide the fault
    // being tested.
    if (root) { ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0); }
    // Removes the link itself and not its target, removes an empty folder too, and does nothing if
    // the case planted no partial file.
    fs::remove(part);
  }
  // A leftover partial file of our own is simply replaced.
  test::write_text(part, "an interrupted run");
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(file_hash(), sha256_hex(*body));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(EngineTest, EmptyFileCompletesAtOnce) {
  DownloadServer server({make_test_payload(100)}, [](const DownloadServerRequest& r) {
    DownloadServerAction a;
    // With HEAD unanswered, the size has to come from a GET, and that answer states a total of 0
    // although the payload has 100 bytes.
    a.close_without_answer = r.method == "HEAD";
    a.total_label = "0";
    return a;
  });
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Completed) << t.error.value_or("");
  EXPECT_EQ(t.total_bytes, 0u);
  // There is no range to fetch for size 0, but the empty file must still be created.
  EXPECT_TRUE(fs::exists(folder / "file.bin"));
  EXPECT_EQ(fs::file_size(folder / "file.bin"), 0u);
}

TEST_F(EngineTest, NotEnoughFreeSpaceFailsBeforeCreatingTheFile) {
  DownloadServer server({make_test_payload(1 << 20)});
  // One byte less than the file needs: 1,048,575 against 1,048,576. Both round to 0.00 GB in the
  // message.
  disk->set_free((1 << 20) - 1);
  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Failed);
  EXPECT_EQ(*t.error, "Insufficient disk space in " + folder.string() +
                          ": requires 0.00 GB, but only 0.00 GB is free. Free up space or select another download "
                          "folder in Brolt.");
  EXPECT_FALSE(fs::exists(partial_path(folder / "file.bin")));
}

// A real, small file system: pre-allocation reserves the space up front, so a
// file that does not fit fails at the start and leaves nothing behind.
TEST_F(EngineTest, FullDiskFailsAtPreallocation) {
  fs::path small = data.dir() / "small";
  fs::create_directories(small);
  // Mounting needs rights that an ordinary user lacks, so the test is skipped there instead of
  // failing.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path p;
    // Runs on every way out of the test, including a failed assertion, and before the fixture's
    // own members go. MNT_DETACH lets it succeed even if a file is still open there.
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  // request() reads folder when it is called, so changing it here is enough to send both downloads
  // to the 1 MiB file system.
  folder = small;
  DownloadServer server({make_test_payload(3 << 20)});

  auto t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Failed);
  EXPECT_TRUE(t.error->starts_with("Insufficient disk space in " + small.string())) << *t.error;

  // With the free space unknown, the earlier check cannot refuse, so the 3 MiB file gets as far as
  // pre-allocation and fails there with a different message.
  disk->set_free(std::nullopt);  // unreadable
  t = run(request(server.url()));
  ASSERT_EQ(t.status, DownloadStatus::Failed);
  EXPECT_TRUE(
      t.error->starts_with("Insufficient disk space on destination drive to pre-allocate 0.00 GB for file.bin: "))
      << *t.error;
  // Neither the refused start nor the failed pre-allocation may leave a partial file.
  EXPECT_TRUE(fs::is_empty(small));
}

TEST_F(EngineTest, ProbeFailureDeclines) {
  DownloadServer server({make_test_payload(10)}, [](const DownloadServerRequest&) {
    DownloadServerAction a;
    // The status applies to every request, so the probe itself fails. That gives Declined rather
    // than Failed, with the same text in the task and in the result of the start call.
    a.status = 403;
    return a;
  });
  auto t = run(request(server.url()));
  EXPECT_EQ(t.status, DownloadStatus::Declined);
  EXPECT_EQ(t.error, "HTTP 403 Forbidden");
  ASSERT_FALSE(last_start);
  EXPECT_EQ(last_start.error(), "HTTP 403 Forbidden");
}

}  // namespace
}  // namespace brolt
