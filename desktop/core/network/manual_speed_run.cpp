#include "desktop/core/network/manual_speed_run.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/shared_db.h"
#include "common/sqlite.h"
#include "desktop/core/usage/usage_db_access.h"
#include "platform/adapter_link.h"

namespace brolt {

namespace {

using std::chrono::nanoseconds;

double secs_between(MonoTime a, MonoTime b) { return std::chrono::duration<double>(b - a).count(); }

double secs_of(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The workers of one phase; a thread the system refuses stops the ones
// already running and fails the run.
class WorkerGroup {
 public:
  explicit WorkerGroup(std::atomic<bool>& stop) : stop_(stop) {}
  ~WorkerGroup() { stop_and_join(); }

  template <class Body>
  void start(int count, Body body) {
    for (int w = 0; w < count; ++w) {
      try {
        threads_.emplace_back(body, w);
      } catch (const std::system_error& e) {
        stop_and_join();
        throw std::runtime_error(std::string("failed to spawn a speed-test worker thread: ") + e.what());
      }
    }
  }
  void stop_and_join() {
    stop_.store(true);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

constexpr const char* kInsertManualRow =
    "INSERT INTO speed_test_results (download_mbps, upload_mbps, ping_ms, jitter_ms, throttle_status, recorded_at, "
    "source)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'manual-app');";

}  // namespace

double manual_upload_figure(uint64_t late_bytes, uint64_t all_bytes, double late_window_secs,
                            double whole_window_secs) {
  if (late_bytes > 0) return mbps(late_bytes, late_window_secs);
  if (all_bytes > 0) return mbps(all_bytes, whole_window_secs);
  return 0;
}

std::string classify_manual_throttle(const ManualThrottleInputs& in) {
  const double d = in.download_mbps;
  if (in.rate_limited_responses > 0 && d < 0.1) return kThrottleRateLimited;
  if (in.rate_limited_responses > 2 && !in.any_interval_speed) return kThrottleRateLimited;
  if (in.download_errors > 0 && d < 0.05) return kThrottleTestFailed;
  if (in.upload_failed) return kThrottleUploadFailed;
  if (d >= 0.1 && d <= 0.35)
    return in.best_earlier_download && *in.best_earlier_download > 1.0 ? kThrottleQuotaExhausted : kThrottlePossible;
  return kThrottleNone;
}

double round_to_hundredths(double v) { return std::round(v * 100.0) / 100.0; }

Result<ManualSpeedMeasurement> measure_manual_speed_test(const ManualSpeedTestEnv& env) {
  const ManualSpeedTestTuning& t = env.tuning;
  Clock& clock = *env.clock;
  ManualSpeedMeasurement m;

  auto probe = ProbeClient::create(t.latency_timeout);
  if (!probe) return fail("Client builder error: " + probe.error());

  // Latency: one request after another on one connection.
  std::vector<double> samples;
  const std::string latency_url = env.base_url + "/__down?bytes=1000";
  for (int i = 0; i < t.latency_samples; ++i) {
    MonoTime started = clock.mono();
    if (!probe->get(latency_url)) continue;
    samples.push_back(secs_between(started, clock.mono()) * 1000.0);
  }
  m.latency_samples = samples.size();
  m.latency = speed_test_latency_figures(samples);

  // Download: the coordinator samples the shared byte counter each tick and
  // sets the warm-up mark at the first reading past the warm-up.
  {
    DownloadCounters dc;
    DownloadWorkerParams dp;
    dp.base_url = env.base_url;
    dp.request_bytes = t.download_request_bytes;
    dp.grown_request_bytes = t.grown_request_bytes;
    dp.grow_below = t.grow_below;
    dp.user_agent = kDesktopSpeedTestUserAgent;
    dp.timeout = t.request_timeout;
    dp.pause_after_failure = t.download_failure_pause;
    dp.pause_after_429 = t.rate_limit_pause;
    MonoTime start = clock.mono();
    WorkerGroup workers(dc.stop);
    workers.start(t.download_workers, [&](int w) { download_worker(w, dc, dp, clock); });
    std::optional<MonoTime> mark;
    uint64_t previous = 0;
    MonoTime previous_at = start;
    while (clock.mono() - start < t.download_phase) {
      clock.sleep(t.tick);
      uint64_t now_bytes = dc.total_bytes.load();
      MonoTime now = clock.mono();
      double interval = secs_between(previous_at, now);
      double speed = interval > 0 ? mbps(now_bytes > previous ? now_bytes - previous : 0, interval) : 0;
      if (now - start >= t.warmup) {
        if (!mark) {
          mark = now;
          dc.bytes_at_warmup = now_bytes;
        }
        if (speed > 0) ++m.positive_intervals;
      }
      previous = now_bytes;
      previous_at = now;
    }
    MonoTime stop = clock.mono();
    workers.stop_and_join();
    MonoTime end = clock.mono();
    m.download_bytes = dc.total_bytes.load();
    m.download_join_secs = secs_between(stop, end);
    if (mark) {
      m.download_secs_after_mark = secs_between(*mark, end);
      m.download_bytes_after_mark = m.download_bytes - std::min(m.download_bytes, dc.bytes_at_warmup);
    }
    m.rate_limited_responses = dc.rate_limited_responses.load();
    m.download_errors = dc.errors.load();
    m.download_mbps =
        download_figure(m.download_bytes, dc.bytes_at_warmup,
                        mark ? std::optional(secs_between(*mark, end)) : std::nullopt, secs_between(start, end));
  }

  // Upload: a fixed sleep; uploads in flight at the stop still complete and
  // count as successes. The figure takes only the bytes that moved between
  // the warm-up line and the end of the sleep: counting whole uploads that
  // end after it reads high on slow uplinks, where one upload spans seconds.
  {
    UploadCounters uc;
    uc.payload = make_upload_payload();
    uc.warmup = t.warmup;
    uc.window_end = t.upload_phase;
    UploadWorkerParams up;
    up.sink_url = env.base_url + "/__up";
    up.fallback_sink_url = env.fallback_sink_url;
    up.switch_after_failures = 2;
    up.timeout = t.request_timeout;
    up.pause_after_failure = t.upload_failure_pause;
    up.lines = UploadLineStyle::Desktop;
    up.diagnostics = env.upload_diagnostics;
    uc.phase_start = clock.mono();
    WorkerGroup workers(uc.stop);
    workers.start(t.upload_workers, [&](int w) { upload_worker(w, uc, up, clock); });
    clock.sleep(t.upload_phase);
    workers.stop_and_join();
    m.upload_secs = secs_between(uc.phase_start, clock.mono());
    m.upload_late_share_bytes = uc.post_warmup_bytes.load();
    m.upload_bytes = uc.total_bytes.load();
    m.upload_phase_start = uc.phase_start;
    m.upload_late_bytes = uc.window_bytes.load();
    m.upload_whole_late_bytes = uc.post_warmup_whole_bytes.load();
    m.upload_successes = uc.successes.load();
    m.upload_failures = uc.errors.load();
    m.upload_mbps = manual_upload_figure(m.upload_late_bytes, m.upload_bytes, secs_of(t.upload_phase - t.warmup),
                                         secs_of(t.upload_phase));
  }
  return m;
}

Result<BenchmarkResult> run_manual_speed_test(const ManualSpeedTestEnv& env) {
  // Always the data folder's database, whatever BROLT_DB_PATH says.
  auto db = open_usage_db_readwrite(usage_db_fixed_path());
  if (!db) return fail("Failed to open DB: " + db.error());

  auto m = measure_manual_speed_test(env);
  if (!m) return fail(m.error());
  // The service may have put the file's names right while the test ran: the
  // earlier results are read, and the row written, in the file at the path.
  if (auto st = reopen_if_moved(*db, usage_db_fixed_path()); !st)
    return fail("Failed to save the result: " + st.error());

  ManualThrottleInputs in;
  in.download_mbps = m->download_mbps;
  in.rate_limited_responses = m->rate_limited_responses;
  in.any_interval_speed = m->positive_intervals > 0;
  in.download_errors = m->download_errors;
  in.upload_failed = m->upload_bytes == 0;
  in.best_earlier_download = best_earlier_download(*db);
  const std::string status = classify_manual_throttle(in);

  // A failed insert (a locked database) does not stop the run; the result
  // says the row is missing. A damaged file gets no row: the service moves
  // it aside as it was. A row the file's names kept out (a log removed
  // under the database and not put right in time) fails the run with the
  // reason.
  const bool sound = !db->damaged() && !db->find_damage();
  Status saved = fail("the database is damaged");
  if (sound)
    saved = write_to_current_file(*db, usage_db_fixed_path(), [&](Db& to) -> Status {
      auto stmt = to.prepare(kInsertManualRow);
      if (!stmt) return fail(stmt.error());
      stmt->bind_all(m->download_mbps, m->upload_mbps, m->latency.ping_ms, m->latency.jitter_ms, status,
                     env.clock->unix_secs());
      return stmt->run();
    });
  if (sound && !saved && (shared_db_moved(*db) || shared_db_log_moved(*db)))
    return fail("Failed to save the result: " + saved.error());
  const bool stored = saved.has_value();

  BenchmarkResult r;
  r.stored = stored;
  auto geo = lookup_geo_connection();
  if (geo && is_vpn_provider(*geo)) {
    r.is_vpn = true;
    r.vpn_warning = kVpnResultWarning;
  }
  AdapterLink link = query_adapter_link(*env.submission.net);
  r.download_mbps = round_to_hundredths(m->download_mbps);
  r.upload_mbps = round_to_hundredths(m->upload_mbps);
  r.ping_ms = m->latency.ping_ms;
  r.jitter_ms = m->latency.jitter_ms;
  r.status = status;
  r.connection_medium = link.medium;
  r.link_speed_mbps = link.link_speed_mbps;
  r.wifi_bottleneck_detected = is_wifi_bottleneck(link, m->download_mbps);

  (void)submit_speed_test_result(r, geo, env.submission);
  return r;
}

}  // namespace brolt
