#include "service/submission.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/backend_client.h"
#include "common/config_file.h"
#include "common/device_id.h"
#include "common/http_client.h"
#include "common/json_util.h"
#include "common/text.h"
#include "service/service_config.h"

namespace brolt {

using nlohmann::json;

bool is_placeholder_location(std::string_view text) {
  return text.empty() || text == "Unknown" || text == "Detected City" || text == "Auto-detected ISP";
}

namespace {

// Nothing when the text is not a JSON object.
std::optional<SubmissionContext> context_from(std::string_view config_text) {
  if (!valid_utf8(config_text)) return std::nullopt;
  auto parsed = parse_json(config_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& doc = *parsed;
  SubmissionContext ctx;
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto v = str("isp"); v && !is_placeholder_location(*v)) ctx.isp = v;
  if (auto v = str("city"); v && !is_placeholder_location(*v)) ctx.city = v;
  if (auto v = str("district"); v && !v->empty()) ctx.district = v;
  ctx.user_id = str("user_id");
  if (auto it = doc.find("telemetry_opt_in"); it != doc.end() && it->is_boolean())
    ctx.telemetry_opt_in = it->get<bool>();
  if (auto v = str("trust_token")) {
    const char* ws = " \t\n\r\f\v";
    auto b = v->find_first_not_of(ws);
    if (b != std::string::npos) ctx.trust_token = v->substr(b, v->find_last_not_of(ws) - b + 1);
  }
  return ctx;
}

}  // namespace

SubmissionContext parse_submission_context(std::string_view config_text) {
  return context_from(config_text).value_or(SubmissionContext{});
}

SubmissionContext read_submission_context() {
  ConfigFileRead got = read_config_file();
  if (got.state == ConfigFileRead::State::Missing) return {};
  std::optional<SubmissionContext> ctx =
      got.state == ConfigFileRead::State::Text ? context_from(got.text) : std::nullopt;
  if (ctx) return *ctx;
  // A file that cannot be used must not turn a user's opt-out back on.
  SubmissionContext keep;
  keep.telemetry_opt_in = remembered_telemetry_opt_in();
  return keep;
}

void submit_automated_speed_test(const LogSink& log, const SpeedTestFigures& figures, const SubmissionEnv& env) {
  auto geo = lookup_geo_connection();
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
