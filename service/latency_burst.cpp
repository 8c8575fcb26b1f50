/*
 * Times a series of small HTTP downloads, reduces them to a ping and a jitter figure, stores these
 * as one row and logs a summary. Only then does it consider telemetry, which needs a connection
 * not seen as a VPN, a due throttle, consent and a sender, checked in that order. A burst withheld
 * from telemetry is therefore still recorded locally. The clock, lookups and sender all come in
 * through the options.
 */
#include "service/latency_burst.h"

#include <cmath>

#include <fmt/format.h>

#include "common/backend_client.h"
#include "common/json_writer.h"
#include "common/service_log.h"
#include "common/usage_schema.h"
#include "service/speed_test_run.h"

namespace brolt {

namespace {

constexpr const char* kPingSchema =
    "CREATE TABLE IF NOT EXISTS ping_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, ping_ms INTEGER NOT NULL, "
    "jitter_ms INTEGER NOT NULL, recorded_at INTEGER NOT NULL, is_vpn INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_ping_samples_recorded_at ON ping_samples(recorded_at);";

}  // namespace

bool LatencyTelemetryThrottle::take_due(MonoTime now) {
  // The check and the restart share one lock, so of two threads asking at the same moment only one
  // is told to send.
  std::lock_guard lock(mu_);
  if (last_ && whole_seconds_between(*last_, now) <= 1799) return false;
  last_ = now;
  return true;
}

LatencyTelemetryThrottle& process_latency_throttle() {
  // Built on the first call and shared by all options that keep the default, which is what makes
  // the limit hold across bursts.
  static LatencyTelemetryThrottle throttle;
  return throttle;
}

// Samples of 20, 30 and 24 ms give a ping of 74 / 3, rounded to 25, and steps of 10 and 6, so a
// jitter of 8. The order of the samples matters for jitter. One sample gives jitter 0, none gives
// zeros for both.
BurstFigures latency_burst_figures(const std::vector<double>& samples) {
  BurstFigures f;
  if (samples.empty()) return f;
  double sum = 0;
  for (double s : samples) sum += s;
  f.ping_ms = round_to_u64(sum / static_cast<double>(samples.size()));
  if (samples.size() >= 2) {
    double steps = 0;
    for (size_t i = 1; i < samples.size(); ++i) steps += std::fabs(samples[i] - samples[i - 1]);
    f.jitter_ms = round_to_u64(steps / static_cast<double>(samples.size() - 1));
  }
  return f;
}

// is_vpn can be a constant because run_latency_burst returns before building a body when it has
// found a VPN. A new field belongs at its sorted place among the calls.
std::string latency_telemetry_body(const BurstFigures& f, const std::string& medium, const SubmissionContext& ctx) {
  JsonWriter w;
  w.begin_object()
      .key("p_samples")
      .begin_array()
      .begin_object()
      .field("connection_medium", medium)
      .field("country", "EG")
      .field("district", ctx.district)
      .field("is_vpn", false)
      .field("isp", ctx.isp)
      .field("jitter_ms", static_cast<double>(f.jitter_ms))
      .field("ping_ms", static_cast<double>(f.ping_ms))
      .field("target_id", "default_burst")
      .field("target_type", "cdn_edge")
      .end_object()
      .end_array()
      .field("p_source", "brolt_service")
      .end_object();
  return w.text();
}

// opts.clock must not be null, nor opts.throttle, which is used once a burst without a VPN has
// been stored.
void run_latency_burst(Db& conn, const LatencyBurstOptions& opts) {
  auto log = [&](const std::string& line) {
    if (opts.log)
      opts.log(line);
    else
      append_service_log(line);
  };
  Clock& clock = *opts.clock;

  // Older databases have the table without is_vpn; once added the ALTER fails.
  if (conn.exec(kPingSchema)) (void)conn.exec(kPingVpnColumnSql);

  auto client = ProbeClient::create(opts.sample_timeout);
  if (!client) {
    log(fmt::format("[PING MONITOR] Failed to initialize HTTP client: {}", client.error()));
    return;
  }

  std::vector<double> samples;
  samples.reserve(opts.max_samples);
  uint64_t bytes = 0;
  std::string url = opts.speed_test_url + "/__down?bytes=1000";
  MonoTime burst_start = clock.mono();
  for (int i = 0; i < opts.max_samples; ++i) {
    MonoTime started = clock.mono();
    auto answer = client->get(url);
    // The first failure ends the burst but keeps what was measured: seven answers followed by an
    // error make a burst of seven samples.
    if (!answer) {
      log(answer.error().while_reading_body
              ? fmt::format("[PING MONITOR] Notice: Response read error: {}. Skipping remaining samples.",
                            answer.error().message)
              : fmt::format("[PING MONITOR] Notice: Ping request error: {}. Skipping remaining samples.",
                            answer.error().message));
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(clock.mono() - started).count());
    bytes += answer->body_bytes;
  }
  // Without this check an outage would be stored as a ping of 0 ms.
  if (samples.empty()) {
    log("[PING MONITOR] Notice: Zero samples collected (connectivity down). Cycle skipped.");
    return;
  }

  BurstFigures f = latency_burst_figures(samples);
  // Both times are read before the geolocation lookup, so a slow lookup neither lengthens the
  // burst nor shifts its timestamp.
  double duration = std::chrono::duration<double>(clock.mono() - burst_start).count();
  int64_t recorded_at = clock.unix_secs();

  bool is_vpn = false;
  if (opts.geo_lookup)
    if (auto geo = opts.geo_lookup()) is_vpn = is_vpn_provider(*geo);

  // Gathers prepare and insert failures into one status. A failed save is only logged, and the
  // summary and telemetry still follow.
  Status stored = [&]() -> Status {
    auto stmt =
        conn.prepare("INSERT INTO ping_samples (ping_ms, jitter_ms, recorded_at, is_vpn) VALUES (?1, ?2, ?3, ?4);");
    if (!stmt) return fail(stmt.error());
    stmt->bind_all(f.ping_ms, f.jitter_ms, recorded_at, is_vpn ? 1 : 0);
    return stmt->run();
  }();
  if (!stored) log(fmt::format("[PING MONITOR] Warning: Failed to save ping sample to db: {}", stored.error()));

  log(fmt::format("[PING MONITOR] Burst completed: ping={} ms, jitter={} ms ({} samples, {} B in {:.2f}s)", f.ping_ms,
                  f.jitter_ms, samples.size(), bytes, duration));

  // Leaving before the throttle is asked means a VPN burst does not use up the half-hour slot.
  if (is_vpn) return;
  // The throttle restarts whenever a send falls due, consent or not.
  if (!opts.throttle->take_due(clock.mono())) return;
  if (!opts.submission_context) return;
  SubmissionContext ctx = opts.submission_context();
  // Consent is read anew at each due send. As a refusal has already restarted the throttle,
  // consent given just afterwards takes effect only at the next due time.
  if (!ctx.telemetry_opt_in) return;
  if (!opts.send_telemetry) return;
  std::string medium = opts.connection_medium ? opts.connection_medium() : "ethernet";
  opts.send_telemetry(latency_telemetry_body(f, medium, ctx));
}

// The URL, timeout, sample count, throttle and log keep their defaults. The clock is held by
// pointer and must outlive the options.
LatencyBurstOptions service_latency_burst_options(Clock& clock, std::function<std::string()> connection_medium) {
  LatencyBurstOptions opts;
  opts.clock = &clock;
  opts.geo_lookup = [] { return lookup_geo_connection(); };
  opts.submission_context = [] { return read_submission_context(); };
  opts.connection_medium = std::move(connection_medium);
  // The answer is not looked at: a lost sample is not worth a retry.
  opts.send_telemetry = [](const std::string& body) { (void)backend_send(BackendCall::LatencyTelemetry, body); };
  return opts;
}

}  // namespace brolt
