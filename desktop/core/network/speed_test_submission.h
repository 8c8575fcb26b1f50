// The desktop's hand-over of a manual speed test to the backend's public
// statistics: skipped for a VPN or without consent, labelled with the saved
// location, the device identifier and the connection medium.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/geo_connection.h"
#include "common/received_records.h"
#include "common/result.h"
#include "platform/net_info.h"
#include "platform/secret_protector.h"

namespace brolt {

struct SpeedSubmissionEnv {
  NetInfo* net = &system_net_info();
  SecretProtector* protector = nullptr;       // the user's own when null
  std::function<void(std::string_view)> log;  // standard output when empty
};

// True when the backend accepted the result, false when it was skipped or
// answered another status; an error only when no answer came (the client's text).
Result<bool> submit_speed_test_result(const BenchmarkResult& result, const std::optional<GeoConnectionInfo>& geo,
                                      const SpeedSubmissionEnv& env = {});

}  // namespace brolt
