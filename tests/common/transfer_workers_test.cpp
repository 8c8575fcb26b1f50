/*
 * Runs the real download and upload workers against a local HTTP server and checks what they sent,
 * what they counted and which lines they wrote. A test scripts the server's answers and fills in
 * the parameters and counters, then run_until starts the worker on its own thread and waits for a
 * counter or request condition. It then raises the stop flag in the counters and joins, so the
 * checks after it read values that no longer change. A counters object whose stop flag was raised
 * is not used for a second run.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "common/speed_transfer.h"
#include "testing/servers/speed_test_server.h"
#include "tests/support/child_process.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::SpeedAnswer;
using test::SpeedTestServer;

// Runs one worker on its own thread until `until` holds, then raises stop.
template <class Counters, class Body>
void run_until(Counters& c, Body body, std::function<bool()> until) {
  // The body and the condition refer to the caller's locals, which is fine only because the thread
  // is joined before this function returns.
  std::thread t(body);
  bool reached = test::eventually(until, 20s);
  // Raised even when the wait timed out; otherwise the worker would go on and the join below would
  // never return.
  c.stop.store(true);
  t.join();
  // Checked only after the join: leaving earlier would destroy a running std::thread, which ends
  // the whole program. A failure here leaves this helper only, and the calling test goes on to its
  // own checks.
  ASSERT_TRUE(reached);
}

DownloadWorkerParams download_params(const SpeedTestServer& s) {
  DownloadWorkerParams p;
  p.base_url = s.base_url();
  p.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) BroltService/1.0";
  // Short pauses let a test collect several failures in a row without waiting long.
  p.pause_after_failure = 10ms;
  p.pause_after_429 = 10ms;
  return p;
}

// The worker's thread appends while the test may read, so mu guards every access to the list.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  // The returned function keeps a pointer to this object, so a Lines has to outlive the worker
  // that writes to it.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      // Stores an owned string, because the view may not be valid after the call.
      all.emplace_back(l);
    };
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return all;
  }
};

TEST(DownloadWorker, SendsTheWorkerUrlAndUserAgentAndCountsBodyBytes) {
  SpeedTestServer server;
  DownloadCounters c;
  auto p = download_params(server);
  p.request_bytes = 300'000;
  // The third answer's arrival means the first two bodies are complete.
  run_until(
      c, [&] { download_worker(3, c, p); }, [&] { return c.ok_responses.load() >= 3; });
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) BroltService/1.0");
  // The t value is 1 and twelve more digits, the present length of a Unix time in milliseconds;
  // the 3 after the underscore is the worker's number.
  EXPECT_TRUE(std::regex_match(reqs[0].query, std::regex(R"(bytes=300000&t=1\d{12}_3)"))) << reqs[0].query;
  EXPECT_EQ(c.errors.load(), 0u);
  // Every completed answer brought its whole body; the last may have been cut by stop.
  EXPECT_GE(c.total_bytes.load(), 2 * 300'000u);
  // An answer counts as ok before its body is complete, so the total may fall short of the full
  // product but never pass it.
  EXPECT_LE(c.total_bytes.load(), c.ok_responses.load() * 300'000u);
}

TEST(DownloadWorker, RateLimitedAnswersCountOnlyAsRateLimited) {
  SpeedTestServer server;
  server.set_download_answer(SpeedAnswer{429});
  DownloadCounters c;
  run_until(
      c, [&] { download_worker(0, c, download_params(server)); }, [&] { return c.rate_limited_responses.load() >= 3; });
  EXPECT_EQ(c.errors.load(), 0u);
  EXPECT_EQ(c.ok_responses.load(), 0u);
  EXPECT_EQ(c.total_bytes.load(), 0u);  // an error answer's body is not counted
}

TEST(DownloadWorker, FailuresCountAsErrors) {
  // A server status, a body cut mid-way (its bytes still count), and a port
  // where nothing listens.
  SpeedTestServer server;
  // Scripted answers are used first, then the default. The 503 is error 1. The 200 counts as an ok
  // response, brings 100,000 of the 1,000,000 bytes asked for and breaks off as error 2. The 404
  // is error 3.
  server.script_downloads({SpeedAnswer{503}, SpeedAnswer{200, 0ms, 100'000}});
  server.set_download_answer(SpeedAnswer{404});
  DownloadCounters c;
  auto p = download_params(server);
  p.request_bytes = 1'000'000;
  run_until(
      c, [&] { download_worker(0, c, p); }, [&] { return c.errors.load() >= 3; });
  EXPECT_EQ(c.ok_responses.load(), 1u);
  EXPECT_EQ(c.total_bytes.load(), 100'000u);
  EXPECT_EQ(c.rate_limited_responses.load(), 0u);

  // Fresh counters, because run_until has already raised the stop flag in c.
  DownloadCounters closed;
  int dead_port = 0;
  {
    // Lives only long enough to be given a port; once it is gone, connections to that port are
    // refused.
    SpeedTestServer gone;
    dead_port = gone.port();
  }
  p.base_url = "http://127.0.0.1:" + std::to_string(dead_port);
  run_until(
      closed, [&] { download_worker(0, closed, p); }, [&] { return closed.errors.load() >= 2; });
  EXPECT_EQ(closed.ok_responses.load(), 0u);
}

TEST(DownloadWorker, StopEndsStreamingWithoutAnError) {
  SpeedTestServer server;
  server.set_download_rate(2'000'000);  // 25 MB would take 12 s
  DownloadCounters c;
  auto p = download_params(server);
  run_until(
      c, [&] { download_worker(0, c, p); }, [&] { return c.total_bytes.load() >= 200'000; });
  // The answer counted when it began. Being cut off by stop adds no error, and the request count
  // below shows that no second download was started.
  EXPECT_EQ(c.ok_responses.load(), 1u);
  EXPECT_EQ(c.errors.load(), 0u);
  EXPECT_LT(c.total_bytes.load(), 25'000'000u);
  EXPECT_EQ(server.count("/__down"), 1u);
}

TEST(DownloadWorker, DesktopWorkerGrowsItsRequestAfterAQuickAnswerOnly) {
  SpeedTestServer server;
  DownloadWorkerParams p = download_params(server);
  p.request_bytes = 200'000;
  p.grown_request_bytes = 400'000;
  // The first answer takes 1300 ms, over this limit, so request 2 keeps 200,000. The second comes
  // at once, so request 3 asks for 400,000.
  p.grow_below = 1200ms;
  // The first answer comes late: the size stays; the second is quick: it grows.
  server.script_downloads({SpeedAnswer{200, 1300ms}});
  DownloadCounters c;
  run_until(
      c, [&] { download_worker(1, c, p); }, [&] { return c.ok_responses.load() >= 3; });
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u);
  // The 13 characters include the "&", so a longer number that starts with the same digits would
  // not match.
  EXPECT_EQ(reqs[0].query.substr(0, 13), "bytes=200000&");
  EXPECT_EQ(reqs[1].query.substr(0, 13), "bytes=200000&");
  EXPECT_EQ(reqs[2].query.substr(0, 13), "bytes=400000&");
}

UploadWorkerParams upload_params(const SpeedTestServer& s, Lines& lines) {
  UploadWorkerParams p;
  p.sink_url = s.base_url() + "/__up";
  p.pause_after_failure = 5ms;
  p.diagnostics = lines.sink();
  return p;
}

// Sizes in the order the server recorded them; the ladder tests depend on that order.
std::vector<uint64_t> upload_sizes(const SpeedTestServer& s) {
  std::vector<uint64_t> out;
  for (const auto& r : s.requests())
    if (r.path == "/__up") out.push_back(r.body_bytes);
  return out;
}

TEST(UploadWorker, ClimbsTheLadderOnQuickAnswersAndStepsDownOnSlowOnes) {
  SpeedTestServer server;
  // The first 4 MiB upload answers after 4 s; everything else at once.
  server.set_upload_answer([](uint64_t bytes, size_t index) {
    // index counts uploads from 0, so only the fifth is slow, and only if the ladder has really
    // reached 4 MiB by then.
    return SpeedAnswer{200, bytes == 4'194'304 && index == 4 ? 4000ms : 0ms};
  });
  Lines lines;
  UploadCounters c;
  c.payload = make_upload_payload();
  c.phase_start = real_clock().mono();
  // Wide bounds so a loaded machine cannot blur "quick" and "slow"; the exact
  // thresholds are checked in the ladder table.
  UploadWorkerParams p = upload_params(server, lines);
  // Four quick answers climb from 256,000 to 4,194,304. The 4000 ms answer is above 3500 and steps
  // down to 2,097,152, and the next quick one climbs back.
  p.step_up_below_ms = 3000;
  p.step_down_above_ms = 3500;
  run_until(
      c, [&] { upload_worker(2, c, p); }, [&] { return c.successes.load() >= 7; });
  auto sizes = upload_sizes(server);
  ASSERT_GE(sizes.size(), 7u);
  EXPECT_EQ(std::vector<uint64_t>(sizes.begin(), sizes.begin() + 7),
            (std::vector<uint64_t>{256'000, 512'000, 1'048'576, 2'097'152, 4'194'304, 2'097'152, 4'194'304}));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].content_type, "application/octet-stream");
  // Uploads carry no User-Agent header, unlike the downloads tested above.
  EXPECT_FALSE(reqs[0].has_user_agent);
  EXPECT_TRUE(reqs[0].body_pattern_ok);
  EXPECT_TRUE(reqs[4].body_pattern_ok);
  EXPECT_TRUE(std::regex_match(reqs[0].query, std::regex(R"(t=1\d{12}&w=2)"))) << reqs[0].query;
  // Every successful upload counts, including the one in flight at stop.
  uint64_t sum = 0;
  for (auto s : sizes) sum += s;
  EXPECT_EQ(c.total_bytes.load(), sum);
  EXPECT_EQ(c.successes.load(), sizes.size());
  EXPECT_TRUE(lines.copy().empty());
}

TEST(UploadWorker, BytesAfterTheWarmupCountAsPostWarmup) {
  SpeedTestServer server;
  Lines lines;
  UploadCounters early, late;
  early.payload = late.payload = make_upload_payload();
  early.phase_start = late.phase_start = real_clock().mono();
  // One hour is far beyond the 20 s that run_until waits, so no upload can reach the warm-up line.
  early.warmup = std::chrono::hours(1);
  late.warmup = 0s;
  run_until(
      early, [&] { upload_worker(0, early, upload_params(server, lines)); },
      [&] { return early.successes.load() >= 2; });
  run_until(
      late, [&] { upload_worker(0, late, upload_params(server, lines)); }, [&] { return late.successes.load() >= 2; });
  EXPECT_EQ(early.post_warmup_bytes.load(), 0u);
  EXPECT_GT(early.total_bytes.load(), 0u);
  // With no warm-up the line lies at phase_start, before the first upload begins, so the shared
  // count and the whole count both equal the total.
  EXPECT_EQ(late.post_warmup_bytes.load(), late.total_bytes.load());
  EXPECT_EQ(late.post_warmup_whole_bytes.load(), late.total_bytes.load());
  EXPECT_EQ(early.post_warmup_whole_bytes.load(), 0u);
}

TEST(UploadWorker, UploadAcrossTheWarmupLineCountsOnlyItsLaterShare) {
  SpeedTestServer server;
  // One success, answered after 800 ms across the 300 ms warm-up line; every
  // later upload fails, so it stays the only one counted.
  server.set_upload_answer([](uint64_t, size_t index) {
    return index == 0 ? SpeedAnswer{200, 800ms} : SpeedAnswer{500};
  });
  Lines lines;
  UploadCounters c;
  c.payload = make_upload_payload();
  c.warmup = 300ms;
  // Taken after the payload is built, so building it uses up none of the 300 ms.
  c.phase_start = real_clock().mono();
  run_until(
      c, [&] { upload_worker(0, c, upload_params(server, lines)); }, [&] { return c.errors.load() >= 1; });
  ASSERT_EQ(c.successes.load(), 1u);
  EXPECT_GT(c.post_warmup_bytes.load(), 0u);
  // About 500 of the 800 ms lie after the line, near 160,000 of the 256,000 bytes. The real clock
  // decides the exact share, so only its bounds are checked.
  EXPECT_LT(c.post_warmup_bytes.load(), 256'000u);
  // The whole count does not divide: an upload that ends after the line counts in full.
  EXPECT_EQ(c.post_warmup_whole_bytes.load(), 256'000u);
}

TEST(UploadWorker, ShareWithinAWindowFollowsTheTransfersTime) {
  const MonoTime t0{};
  auto at = [&](int secs) { return t0 + std::chrono::seconds(secs); };
  // Times are seconds after t0. The share is the bytes times the part of the transfer's time
  // inside the window: 7 to 11 against 3 to 8 has 1 of 4 seconds inside, so 250 of 1000. A
  // transfer that took no time has nothing to divide by and counts whole or not at all. The window
  // includes its start but not its end.
  struct Case {
    const char* name;
    int started, ended, from, to;
    uint64_t want;
  };
  const Case cases[] = {
      {"inside", 4, 6, 3, 8, 1000},
      {"across the start", 2, 4, 3, 8, 500},
      {"across the end", 7, 11, 3, 8, 250},
      {"across both", 0, 10, 2, 4, 200},
      {"before", 0, 3, 3, 8, 0},
      {"after", 8, 9, 3, 8, 0},
      {"no time, at the start", 3, 3, 3, 8, 1000},
      {"no time, at the end", 8, 8, 3, 8, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(share_within(1000, at(c.started), at(c.ended), at(c.from), at(c.to)), c.want) << c.name;
  // MonoTime::max() stands for a window without an end; 1 of the 2 seconds is inside, so half the
  // bytes count.
  EXPECT_EQ(share_within(1000, at(2), at(4), at(3), MonoTime::max()), 500u);
}

TEST(UploadWorker, WindowBytesLeaveOutWhatMovedAfterTheWindow) {
  // Every upload takes 2 s on the test's clock: the sink moves the clock on
  // before it answers. With the warm-up line at 3 s and the window's end at
  // 8 s the uploads span 0-2, 2-4 (half inside), 4-6, 6-8, then 8-10 and
  // later ones (outside).
  FakeClock clock;
  SpeedTestServer server;
  server.set_upload_answer([&clock](uint64_t, size_t) {
    clock.advance(2s);
    return SpeedAnswer{200};
  });
  Lines lines;
  UploadCounters c;
  c.payload = make_upload_payload();
  c.phase_start = clock.mono();
  c.warmup = 3s;
  c.window_end = 8s;
  run_until(
      c, [&] { upload_worker(0, c, upload_params(server, lines), clock); }, [&] { return c.successes.load() >= 6; });
  // Read after the worker has stopped. It may be more than 6, because an upload in flight at stop
  // still counts, so the totals below are written in terms of n.
  const uint64_t n = c.successes.load();
  ASSERT_EQ(upload_sizes(server), std::vector<uint64_t>(n, 256'000));  // 2 s each: never up the ladder
  // Half of the second upload plus the third and fourth in full: 640,000 bytes, however many
  // uploads follow.
  EXPECT_EQ(c.window_bytes.load(), 128'000u + 2 * 256'000u);
  // Without the window's end, everything after the second upload counts in full; n = 6 gives
  // 128,000 + 4 * 256,000 = 1,152,000.
  EXPECT_EQ(c.post_warmup_bytes.load(), 128'000u + (n - 2) * 256'000u);
  // Only the first upload ended before the line at 3 s, so the other n - 1 count whole.
  EXPECT_EQ(c.post_warmup_whole_bytes.load(), (n - 1) * 256'000u);
}

TEST(UploadWorker, ServiceFailuresKeepTheChunkAndWriteTheirLine) {
  SpeedTestServer server;
  server.set_upload_answer([](uint64_t, size_t index) { return SpeedAnswer{index < 2 ? 500 : 200}; });
  Lines lines;
  UploadCounters c;
  c.payload = make_upload_payload();
  run_until(
      c, [&] { upload_worker(1, c, upload_params(server, lines)); }, [&] { return c.successes.load() >= 1; });
  auto sizes = upload_sizes(server);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 256'000u);
  // The 500 came at once, yet the size stays: a quick failure does not climb the ladder, only a
  // quick success does.
  EXPECT_EQ(sizes[1], 256'000u);
  EXPECT_EQ(sizes[2], 256'000u);
  EXPECT_EQ(c.errors.load(), 2u);
  EXPECT_EQ(lines.copy(), (std::vector<std::string>{"[SPEED TEST] Upload worker #1 HTTP 500 Internal Server Error",
                                                    "[SPEED TEST] Upload worker #1 HTTP 500 Internal Server Error"}));
}

TEST(UploadWorker, DesktopWorkerSwitchesSinkAfterTwoFailuresInARow) {
  SpeedTestServer primary, fallback;
  Lines lines;
  // fail, success, fail: no switch; then fail, fail: switch.
  primary.set_upload_answer([](uint64_t, size_t index) { return SpeedAnswer{index == 1 ? 200 : 502}; });
  UploadCounters c;
  c.payload = make_upload_payload();
  UploadWorkerParams p = upload_params(primary, lines);
  p.lines = UploadLineStyle::Desktop;
  // The base URL alone, without "/__up", so the fallback's request arrives at "/", as the last
  // check expects.
  p.fallback_sink_url = fallback.base_url();
  run_until(
      c, [&] { upload_worker(0, c, p); }, [&] { return fallback.requests().size() >= 1; });
  std::string sink = primary.base_url() + "/__up";
  auto got = lines.copy();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{
                "[SPEED TEST] Upload worker #0 returned HTTP 502 on " + sink,
                "[SPEED TEST] Upload worker #0 returned HTTP 502 on " + sink,
                "[SPEED TEST] Upload worker #0 returned HTTP 502 on " + sink,
                "[SPEED TEST] Switching upload worker #0 to fallback worker sink...",
            }));
  // Three failures and one success; after the switch the worker sends nothing more to the first
  // sink.
  EXPECT_EQ(upload_sizes(primary).size(), 4u);
  EXPECT_EQ(fallback.requests()[0].path, "/");
}

TEST(UploadWorker, DesktopRequestErrorNamesTheSink) {
  int dead_port = 0;
  {
    SpeedTestServer gone;
    dead_port = gone.port();
  }
  Lines lines;
  UploadCounters c;
  c.payload = make_upload_payload();
  UploadWorkerParams p;
  p.sink_url = "http://127.0.0.1:" + std::to_string(dead_port) + "/__up";
  p.pause_after_failure = 5ms;
  p.lines = UploadLineStyle::Desktop;
  p.diagnostics = lines.sink();
  run_until(
      c, [&] { upload_worker(3, c, p); }, [&] { return c.errors.load() >= 1; });
  auto got = lines.copy();
  // Must stop the test when it fails, since got[0] is read next.
  ASSERT_FALSE(got.empty());
  // rfind with position 0 tests for a prefix. What follows the colon is the transport's own error
  // text and is left open.
  EXPECT_EQ(got[0].rfind("[SPEED TEST] Upload worker #3 request error on " + p.sink_url + ": ", 0), 0u) << got[0];
  EXPECT_EQ(c.successes.load(), 0u);
}

}  // namespace
}  // namespace brolt
