// What the service's submissions carry and whether they may go: the
// submission context read from config.json, the geolocation lookup, and the
// automated speed test's submission.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/geo_connection.h"

namespace brolt {

struct SubmissionContext {
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> district;
  std::optional<std::string> user_id;
  bool telemetry_opt_in = true;
  std::optional<std::string> trust_token;
};

// Location texts that mean "not known".
bool is_placeholder_location(std::string_view text);

SubmissionContext parse_submission_context(std::string_view config_text);
// Reads config.json afresh each call; an unreadable file gives the empty context with consent.
SubmissionContext read_submission_context();

// GET <backend>/functions/v1/geo within 4 s; nothing on any failure.
std::optional<GeoConnectionInfo> geo_lookup();

struct SpeedTestFigures {
  double download_mbps = 0;
  double upload_mbps = 0;
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
  std::string throttle_status;
};

// The submission body: compact JSON, keys in byte order.
std::string build_speed_test_submission(const SpeedTestFigures& figures, const SubmissionContext& context,
                                        const std::optional<GeoConnectionInfo>& geo, std::string_view medium,
                                        std::string_view device_id);

using LogSink = std::function<void(std::string_view)>;

struct SubmissionEnv {
  std::function<std::string()> connection_medium;  // "ethernet", "wifi" or "mobile"
};
// The last step of an automated speed test: unless a VPN shows or consent is
// withheld, posts the figures to the backend.
void submit_automated_speed_test(const LogSink& log, const SpeedTestFigures& figures, const SubmissionEnv& env);

}  // namespace brolt
