/*
 * Sends one manual speed test to the backend unless a VPN or missing consent rules it out. The
 * checks run in that order, and the device identifier and connection medium are read after both
 * have passed. Each outcome is reported through print_line, which writes to the caller's log or to
 * standard output.
 */
#include "desktop/core/network/speed_test_submission.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "common/backend_client.h"
#include "common/device_id.h"
#include "common/speed_submission.h"
#include "desktop/core/settings/location_settings.h"
#include "platform/adapter_link.h"

namespace brolt {

namespace {

// A log callback receives the line without a line break; standard output gets one added.
void print_line(const SpeedSubmissionEnv& env, std::string_view line) {
  if (env.log) {
    env.log(line);
    return;
  }
  // Written by length, because a string_view need not end in a null character.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Shows the line at once even when the output is a pipe and therefore buffered.
  std::fflush(stdout);
}

// Built on first use and kept until the program ends, so the returned reference stays valid; a
// caller that supplies its own protector never triggers it.
SecretProtector& user_protector() {
  static std::unique_ptr<SecretProtector> protector = make_user_secret_protector();
  return *protector;
}

}  // namespace

Result<bool> submit_speed_test_result(const BenchmarkResult& result, const std::optional<GeoConnectionInfo>& geo,
                                      const SpeedSubmissionEnv& env) {
  // Nothing is read before this check: a VPN result never leaves the computer.
  if (geo && is_vpn_provider(*geo)) {
    print_line(env, "[SPEED TEST] VPN detected — skipping Supabase submission to protect public stats.");
    return false;
  }
  SubmissionContext ctx = read_desktop_submission_context(env.protector ? *env.protector : user_protector());
  if (!ctx.telemetry_opt_in) {
    print_line(env,
               "[SPEED TEST] Telemetry opt-in disabled (telemetry_opt_in is false or absent in config.json). Skipping "
               "Supabase submission.");
    return false;
  }
  print_line(env, "[SPEED TEST] Telemetry opt-in enabled. Submitting manual speed test to Supabase Edge Function...");
  const std::string device_id = read_device_id();
  const std::string medium = read_connection_medium(*env.net);
  print_line(env, fmt::format("[SPEED TEST] Connection medium detected: '{}' | Device ID: '{}'", medium, device_id));

  SpeedTestFigures figures{result.download_mbps, result.upload_mbps, result.ping_ms, result.jitter_ms, result.status};
  // The last argument labels the test as started by hand.
  auto res = backend_send(BackendCall::SpeedTestSubmit,
                          build_speed_test_submission(figures, ctx, geo, medium, device_id, "manual-app"));
  // Covers a missing answer alone; an answer with an error status is logged further down and
  // returns false.
  if (!res) {
    print_line(env, "[SPEED TEST] Network error during Edge Function POST: " + res.error());
    return fail(res.error());
  }
  if (res->ok()) {
    print_line(env, fmt::format("[SPEED TEST] Successfully submitted speed test to Supabase: HTTP {} | Response: {}",
                                res->status, res->body));
    return true;
  }
  print_line(env, fmt::format("[SPEED TEST] Supabase Edge Function returned non-success status: HTTP {} | Response: {}",
                              res->status, res->body));
  return false;
}

}  // namespace brolt
