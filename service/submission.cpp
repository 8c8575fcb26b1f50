/*
 * Decides whether a finished speed test may be sent and, if so, posts it to the backend. Two gates
 * come first, in this order: the geolocation lookup that shows a VPN, then the consent read afresh
 * from config.json. A closed gate logs its reason and ends the run. The caller gets no result
 * back; the outcome shows only in the log.
 */
#include "service/submission.h"

#include <fmt/format.h>

#include "common/backend_client.h"
#include "common/config_file.h"
#include "common/device_id.h"
#include "common/http_client.h"
#include "service/service_config.h"

namespace brolt {

SubmissionContext parse_submission_context(std::string_view config_text) {
  return submission_context_from(config_settings_from_text(config_text));
}

SubmissionContext read_submission_context() {
  ConfigSettings config = read_config_settings();
  if (config.usable() || !config.exists()) return submission_context_from(config);
  // A file that cannot be used gives no labels, and never turns a user's
  // opt-out back on: the last good settings' choice, else off.
  SubmissionContext keep;
  keep.telemetry_opt_in = remembered_telemetry_opt_in();
  return keep;
}

void submit_automated_speed_test(const LogSink& log, const SpeedTestFigures& figures, const SubmissionEnv& env) {
  auto geo = lookup_geo_connection();
  // A lookup without a result does not stop the submission: geo stays empty and is handed on to
  // the submission builder as it is.
  if (geo && is_vpn_provider(*geo)) {
    log("[SPEED TEST] VPN detected — skipping Supabase submission to protect public stats.");
    return;
  }
  SubmissionContext ctx = read_submission_context();
  if (!ctx.telemetry_opt_in) {
    log("[SPEED TEST] Telemetry opt-in disabled (telemetry_opt_in is false or absent in config.json). Skipping "
        "Supabase submission.");
    return;
  }
  log("[SPEED TEST] Telemetry opt-in enabled. Submitting speed test to Supabase Edge Function...");
  const std::string device_id = read_device_id();
  const std::string medium = env.connection_medium();
  log(fmt::format("[SPEED TEST] Connection medium detected: '{}' | Device ID: '{}'", medium, device_id));

  auto res =
      backend_send(BackendCall::SpeedTestSubmit, build_speed_test_submission(figures, ctx, geo, medium, device_id));
  // Only a call that brought no response ends here. A response with an error status counts as a
  // result and is logged below with its status and body.
  if (!res) {
    log(fmt::format("[SPEED TEST] Network error during Edge Function POST: {}", res.error()));
    return;
  }
  if (res->ok())
    log(fmt::format("[SPEED TEST] Successfully submitted speed test to Supabase: HTTP {} | Response: {}",
                    http_status_text(res->status), res->body));
  else
    log(fmt::format("[SPEED TEST] Supabase Edge Function returned non-success status: HTTP {} | Response: {}",
                    http_status_text(res->status), res->body));
}

}  // namespace brolt
