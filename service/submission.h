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
#include "common/speed_submission.h"

namespace brolt {

// The context of a file's text: nothing from text that cannot be used, and
// then no consent either.
SubmissionContext parse_submission_context(std::string_view config_text);
// Reads config.json afresh each call. A missing file gives the empty context
// with consent; one that cannot be used gives the empty context with the
// last good settings' consent (none: off).
SubmissionContext read_submission_context();

using LogSink = std::function<void(std::string_view)>;

struct SubmissionEnv {
  std::function<std::string()> connection_medium;  // "ethernet", "wifi" or "mobile"
};
// The last step of an automated speed test: unless a VPN shows or consent is
// withheld, posts the figures to the backend.
void submit_automated_speed_test(const LogSink& log, const SpeedTestFigures& figures, const SubmissionEnv& env);

}  // namespace brolt
