/*
 * Builds the JSON body of a speed-test submission from measured figures, labels saved in the
 * configuration and an optional network lookup. submission_context_from filters the saved labels
 * first, so the builder can treat any label present as real and fall back to the lookup for a city
 * or provider that is missing.
 */
#include "common/speed_submission.h"

#include "common/json_writer.h"
#include "common/text.h"

namespace brolt {

bool is_placeholder_location(std::string_view text) {
  return text.empty() || text == "Unknown" || text == "Detected City" || text == "Auto-detected ISP";
}

SubmissionContext submission_context_from(const ConfigSettings& config) {
  using enum ConfigKey;
  SubmissionContext ctx;
  if (auto v = config.text(Isp); v && !is_placeholder_location(*v)) ctx.isp = v;
  if (auto v = config.text(City); v && !is_placeholder_location(*v)) ctx.city = v;
  if (auto v = config.text(District); v && !v->empty()) ctx.district = v;
  ctx.user_id = config.text(UserId);
  // The token is trimmed before the test, so one made only of white space counts as absent.
  if (auto v = config.text(TrustToken)) {
    std::string t = trim_white_space(*v);
    if (!t.empty()) ctx.trust_token = std::move(t);
  }
  ctx.telemetry_opt_in = config.telemetry_opt_in();
  return ctx;
}

std::string build_speed_test_submission(const SpeedTestFigures& f, const SubmissionContext& ctx,
                                        const std::optional<GeoConnectionInfo>& geo, std::string_view medium,
                                        std::string_view device_id, std::string_view source) {
  // A saved district alone decides all four location fields below, so accuracy, confidence, source
  // and placement level cannot contradict each other.
  const bool precise = ctx.district.has_value();

  std::optional<std::string> city = ctx.city;
  if (!city && geo) city = geo->city;
  // The provider ends as "Unknown" when neither source has one, while a city without a source
  // stays empty.
  std::string isp = ctx.isp ? *ctx.isp : (geo && geo->isp ? *geo->isp : "Unknown");
  std::optional<std::string> country;
  if (geo) country = geo->countryCode ? geo->countryCode : geo->country;
  // A failed test loses its upload figure only if that is zero: "test_failed" with 12.5 still
  // sends 12.5, with 0.0 it sends no value.
  const bool no_upload =
      f.throttle_status == "upload_failed" || (f.throttle_status == "test_failed" && f.upload_mbps == 0.0);

  JsonWriter w;
  w.begin_object()
      .field("accuracy_m", precise ? std::optional<std::uint64_t>(500) : std::nullopt)
      .field("city", city)
      .field("connection_medium", medium)
      .key("connection_type")
      .null()
      .field("country", country)
      .field("district", ctx.district)
      .field("download_mbps", f.download_mbps)
      .field("isp", isp)
      .field("jitter_ms", f.jitter_ms)
      .field("location_confidence", precise ? "precise" : "very_coarse")
      .field("location_source", precise ? "saved" : "wifi_ip")
      .field("ping_ms", f.ping_ms)
      .field("placement_level", precise ? "adm3" : "governorate")
      .field("session_id", device_id)
      .field("source", source);
  // Without a token or user id the key itself is left out. Both sit here to keep the keys sorted.
  if (ctx.trust_token) w.field("trust_token", *ctx.trust_token);
  w.field("upload_mbps", no_upload ? std::nullopt : std::optional<double>(f.upload_mbps));
  if (ctx.user_id) w.field("user_id", *ctx.user_id);
  return w.end_object().text();
}

}  // namespace brolt
