/*
 * Runs the latency, download and upload phases one after another, then turns their figures into a
 * throttle status, a row of speed_test_results and, when set, a submission. Both transfer phases
 * work alike: worker threads add to shared counters while the calling thread sleeps tick by tick,
 * notes when the warm-up ended, sets the stop flag and joins the workers before it computes a
 * speed. The caller is therefore blocked for the whole test.
 */
#include "service/speed_test_run.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace brolt {

namespace {

// Scales byte counts for the log lines only: 10485760 bytes print as 10.00 MB.
constexpr double kMiB = 1048576.0;

double secs_between(MonoTime a, MonoTime b) { return std::chrono::duration<double>(b - a).count(); }

// Starts `count` threads; one the system refuses is left out.
template <class F>
std::vector<std::thread> start_workers(int count, F&& body) {
  std::vector<std::thread> threads;
  // With the room reserved, adding a thread never moves the vector's earlier ones. If no thread
  // starts at all, the phase still runs its full length and counts no bytes.
  threads.reserve(count);
  for (int w = 0; w < count; ++w) {
    try {
      // Each thread gets its own copy of body, but the callers' lambdas hold the counters and
      // parameters by reference, so the threads must be joined before those leave scope.
      threads.emplace_back(body, w);
    } catch (const std::system_error&) {}
  }
  return threads;
}

// Must run before the vector is destroyed: destroying a thread that is still joinable ends the
// program.
void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::string banner_rule() { return "[SPEED TEST] " + std::string(56, '='); }

}  // namespace

// Prefers the speed after the warm-up: with 30,000,000 bytes in 12 s, of which 25,000,000 in the
// 10 s since the mark, it takes the 25,000,000 over 10 s. Without a mark, or with no bytes after
// it, the whole phase counts instead.
double upload_figure(uint64_t total_bytes, uint64_t post_warmup_bytes, std::optional<double> secs_since_mark,
                     double secs_since_start) {
  if (secs_since_mark && *secs_since_mark > 0 && post_warmup_bytes > 0)
    return mbps(post_warmup_bytes, *secs_since_mark);
  return mbps(total_bytes, secs_since_start);
}

// The first match wins, so the order matters: a download that came to nothing is reported ahead of
// failed uploads, and those ahead of a slow download.
std::string classify_throttle(const ThrottleInputs& in) {
  double d = in.download_mbps;
  if (d < 0.05 && in.rate_limited_responses > 0) return kThrottleRateLimited;
  // A single OK response rules this status out, however low the speed.
  if (d < 0.05 && in.download_errors > 0 && in.ok_responses == 0) return kThrottleTestFailed;
  // Holds at any download speed not caught above, even 80 Mbps, but one successful upload is
  // enough to rule it out.
  if (in.upload_successes == 0 && in.upload_errors > 0) return kThrottleUploadFailed;
  // Both ends belong to the range. At 0.2 Mbps, an earlier best of 50 gives quota exhausted, while
  // one of 0.8, or none, gives only possible.
  if (d >= 0.1 && d <= 0.35)
    return in.best_earlier_download && *in.best_earlier_download > 1.0 ? kThrottleQuotaExhausted : kThrottlePossible;
  // Speeds between the two ranges end here as well, such as 0.07 Mbps with working uploads.
  return kThrottleNone;
}

std::optional<SpeedTestMeasurement> measure_speed_test(const LineSink& sink, const SpeedTestOptions& opts) {
  const SpeedTestTuning& t = opts.tuning;
  Clock& clock = *opts.clock;
  SpeedTestMeasurement m;

  // The one failure that yields no measurement; requests that fail later only lower the counts and
  // speeds returned.
  auto probe = ProbeClient::create(t.latency_timeout);
  if (!probe) {
    sink(fmt::format("[SPEED TEST] Failed to create HTTP client: {}", probe.error()));
    return std::nullopt;
  }

  // Phase 1: latency, one request after another on one client.
  sink(fmt::format("[SPEED TEST] [Phase 1/3] Measuring latency & jitter ({} samples)...", t.latency_samples));
  std::vector<double> samples;
  samples.reserve(t.latency_samples);
  std::string latency_url = opts.base_url + "/__down?bytes=1000";
  for (int i = 0; i < t.latency_samples; ++i) {
    MonoTime started = clock.mono();
    // A failed request leaves no sample, so its waiting time cannot distort ping or jitter: 20
    // tries with 3 failures give 17 samples.
    if (!probe->get(latency_url)) continue;
    samples.push_back(secs_between(started, clock.mono()) * 1000.0);
  }
  m.latency_samples = samples.size();
  // With no samples, m.latency keeps its initial values and the test goes on.
  if (!samples.empty()) {
    m.latency = speed_test_latency_figures(samples);
    sink(fmt::format("[SPEED TEST] [Phase 1/3] Ping: {} ms | Jitter: {} ms", m.latency.ping_ms, m.latency.jitter_ms));
  }

  // Phase 2: download.
  sink(fmt::format("[SPEED TEST] [Phase 2/3] Measuring download throughput ({} workers, {}s)...", t.download_workers,
                   std::chrono::duration_cast<std::chrono::seconds>(t.download_phase).count()));
  {
    DownloadCounters dc;
    DownloadWorkerParams dp;
    dp.base_url = opts.base_url;
    dp.request_bytes = t.download_request_bytes;
    dp.user_agent = kServiceSpeedTestUserAgent;
    dp.timeout = t.download_timeout;
    dp.pause_after_failure = t.download_pause;
    dp.pause_after_429 = t.download_pause;
    MonoTime start = clock.mono();
    auto threads = start_workers(t.download_workers, [&](int w) { download_worker(w, dc, dp, clock); });
    std::optional<MonoTime> mark;
    while (clock.mono() - start < t.download_phase) {
      clock.sleep(t.tick);
      MonoTime now = clock.mono();
      uint64_t total = dc.total_bytes.load();
      // Set once, at the first tick past the warm-up. The time and the byte count are read
      // together, so the later speed covers the same span in both; a phase that ends before the
      // warm-up has no mark.
      if (!mark && now - start >= t.warmup) {
        mark = now;
        dc.bytes_at_warmup = total;
      }
    }
    dc.stop.store(true);
    join_all(threads);
    // Taken after the join, so bytes that arrive while workers finish their last requests are
    // matched by the time they took.
    MonoTime end = clock.mono();
    m.download_bytes = dc.total_bytes.load();
    m.ok_responses = dc.ok_responses.load();
    m.rate_limited_responses = dc.rate_limited_responses.load();
    m.download_errors = dc.errors.load();
    m.download_mbps =
        download_figure(m.download_bytes, dc.bytes_at_warmup,
                        mark ? std::optional(secs_between(*mark, end)) : std::nullopt, secs_between(start, end));
    sink(fmt::format(
        "[SPEED TEST] [Phase 2/3] Download: {:.2f} Mbps (transferred {:.2f} MB | 200 OK={}, 429={}, Err={})",
        m.download_mbps, m.download_bytes / kMiB, m.ok_responses, m.rate_limited_responses, m.download_errors));
  }

  // Phase 3: upload.
  sink(fmt::format(
      "[SPEED TEST] [Phase 3/3] Measuring upload throughput ({} workers, adaptive 256KB-4MB chunks, {}s)...",
      t.upload_workers, std::chrono::duration_cast<std::chrono::seconds>(t.upload_phase).count()));
  {
    UploadCounters uc;
    uc.payload = make_upload_payload();
    uc.warmup = t.warmup;
    UploadWorkerParams up;
    up.sink_url = opts.base_url + "/__up";
    up.timeout = t.upload_timeout;
    up.pause_after_failure = t.upload_pause;
    up.lines = UploadLineStyle::Service;
    up.diagnostics = opts.upload_diagnostics;
    MonoTime start = clock.mono();
    // Set before the workers start, as they share uc. Unlike the download, the bytes after the
    // warm-up are counted on the workers' side, and the loop below notes only the time.
    uc.phase_start = start;
    auto threads = start_workers(t.upload_workers, [&](int w) { upload_worker(w, uc, up, clock); });
    std::optional<MonoTime> mark;
    while (clock.mono() - start < t.upload_phase) {
      clock.sleep(t.tick);
      MonoTime now = clock.mono();
      if (!mark && now - start >= t.warmup) mark = now;
    }
    uc.stop.store(true);
    join_all(threads);
    MonoTime end = clock.mono();
    m.upload_bytes = uc.total_bytes.load();
    m.upload_successes = uc.successes.load();
    m.upload_errors = uc.errors.load();
    auto since_mark = mark ? std::optional(secs_between(*mark, end)) : std::nullopt;
    m.upload_mbps = upload_figure(m.upload_bytes, uc.post_warmup_bytes.load(), since_mark, secs_between(start, end));
    // The same calculation on whole chunks only. It is returned beside upload_mbps, which is the
    // one that gets stored and submitted.
    m.upload_mbps_whole_chunks =
        upload_figure(m.upload_bytes, uc.post_warmup_whole_bytes.load(), since_mark, secs_between(start, end));
    sink(fmt::format("[SPEED TEST] [Phase 3/3] Upload: {:.2f} Mbps (uploaded {:.2f} MB, success: {}, errors: {})",
                     m.upload_mbps, m.upload_bytes / kMiB, m.upload_successes, m.upload_errors));
  }
  return m;
}

void run_automated_speed_test(Db& conn, const LineSink& sink, const SpeedTestOptions& opts) {
  sink(banner_rule());
  sink("[SPEED TEST] Initiating Brolt full automated network benchmark");
  sink(banner_rule());

  auto m = measure_speed_test(sink, opts);
  // Without a measurement nothing is stored or submitted, so no row of zeros appears.
  if (!m) return;

  ThrottleInputs in;
  in.download_mbps = m->download_mbps;
  in.rate_limited_responses = m->rate_limited_responses;
  in.download_errors = m->download_errors;
  in.ok_responses = m->ok_responses;
  in.upload_successes = m->upload_successes;
  in.upload_errors = m->upload_errors;
  // Read before this run's row is inserted, so the comparison is with earlier tests only.
  in.best_earlier_download = best_earlier_download(conn);

  SpeedTestFigures f;
  f.download_mbps = m->download_mbps;
  f.upload_mbps = m->upload_mbps;
  f.ping_ms = m->latency.ping_ms;
  f.jitter_ms = m->latency.jitter_ms;
  f.throttle_status = classify_throttle(in);

  sink(fmt::format(
      "[SPEED TEST] Benchmark complete. Down: {:.2f} Mbps | Up: {:.2f} Mbps | Ping: {} ms | Jitter: {} ms | "
      "Status: '{}'",
      f.download_mbps, f.upload_mbps, f.ping_ms, f.jitter_ms, f.throttle_status));

  // Older databases lack the column; once it exists this fails, silently.
  (void)conn.exec("ALTER TABLE speed_test_results ADD COLUMN source TEXT DEFAULT 'auto-app';");
  // The lambda brings a failed prepare and a failed insert to the same log line below.
  Status stored = [&]() -> Status {
    auto stmt = conn.prepare(
        "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at, "
        "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'auto-app');");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(f.download_mbps, f.upload_mbps, f.ping_ms, f.jitter_ms, f.throttle_status, opts.clock->unix_secs());
    return stmt->run();
  }();
  if (stored)
    sink("[SPEED TEST] Result stored in usage.db (speed_test_results).");
  else
    sink(fmt::format("[SPEED TEST] Error inserting to speed_test_results: {}", stored.error()));

  // Runs even when the insert failed, since the figures come from memory and not from the
  // database.
  if (opts.submit) opts.submit(sink, f);
}

// The options keep a pointer to the clock, which must outlive them. The medium function is moved
// into the submit callback, so it lives as long as that does.
SpeedTestOptions service_speed_test_options(Clock& clock, std::function<std::string()> connection_medium) {
  SpeedTestOptions opts;
  opts.clock = &clock;
  opts.submit = [medium = std::move(connection_medium)](const LineSink& sink, const SpeedTestFigures& f) {
    submit_automated_speed_test(sink, f, SubmissionEnv{medium});
  };
  return opts;
}

}  // namespace brolt
