#include "common/speed_submission.h"

#include <nlohmann/json.hpp>

#include "common/json_util.h"

namespace brolt {

using nlohmann::json;

std::string build_speed_test_submission(const SpeedTestFigures& f, const SubmissionContext& ctx,
                                        const std::optional<GeoConnectionInfo>& geo, std::string_view medium,
                                        std::string_view device_id, std::string_view source) {
  const bool precise = ctx.district.has_value();
  auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };

  std::optional<std::string> city = ctx.city;
  if (!city && geo) city = geo->city;
  std::string isp = ctx.isp ? *ctx.isp : (geo && geo->isp ? *geo->isp : "Unknown");
  std::optional<std::string> country;
  if (geo) country = geo->countryCode ? geo->countryCode : geo->country;
  const bool no_upload =
      f.throttle_status == "upload_failed" || (f.throttle_status == "test_failed" && f.upload_mbps == 0.0);

  json body = {
      {"accuracy_m", precise ? json(500) : json(nullptr)},
      {"city", or_null(city)},
      {"connection_medium", std::string(medium)},
      {"connection_type", nullptr},
      {"country", or_null(country)},
      {"district", or_null(ctx.district)},
      {"download_mbps", f.download_mbps},
      {"isp", isp},
      {"jitter_ms", f.jitter_ms},
      {"location_confidence", precise ? "precise" : "very_coarse"},
      {"location_source", precise ? "saved" : "wifi_ip"},
      {"ping_ms", f.ping_ms},
      {"placement_level", precise ? "adm3" : "governorate"},
      {"session_id", std::string(device_id)},
      {"source", std::string(source)},
      {"upload_mbps", no_upload ? json(nullptr) : json(f.upload_mbps)},
  };
  if (ctx.trust_token) body["trust_token"] = *ctx.trust_token;
  if (ctx.user_id) body["user_id"] = *ctx.user_id;
  return compact_json(body);
}

}  // namespace brolt
