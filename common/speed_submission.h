// The speed-test submission both programs post to the backend: the figures,
// the saved location and identity it is labelled with, and its JSON body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/config_file.h"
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

// Location texts that mean "not known" when a submission is labelled.
bool is_placeholder_location(std::string_view text);

// The labels and consent config.json gives a submission: no label from a
// file that cannot be used, and consent as ConfigSettings::telemetry_opt_in
// says (a remembered object gives labels, never consent).
SubmissionContext submission_context_from(const ConfigSettings& config);

struct SpeedTestFigures {
  double download_mbps = 0;
  double upload_mbps = 0;
  uint64_t ping_ms = 0;
  uint64_t jitter_ms = 0;
  std::string throttle_status;
};

// The submission body: compact JSON, keys in byte order. `source` is
// "auto-app" for the service's tests and "manual-app" for the desktop's.
std::string build_speed_test_submission(const SpeedTestFigures& figures, const SubmissionContext& context,
                                        const std::optional<GeoConnectionInfo>& geo, std::string_view medium,
                                        std::string_view device_id, std::string_view source = "auto-app");

}  // namespace brolt
