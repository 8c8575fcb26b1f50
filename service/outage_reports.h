// Anonymous outage reports, their local history in usage.db, the per-device
// cooldown, and the retraction of a report that proved local.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/sqlite.h"

namespace brolt {

struct OutageSettings {
  uint64_t cycle_interval_secs = 20;
  uint64_t probe_timeout_ms = 3000;
  uint64_t min_bad_probes = 2;
  uint64_t slow_threshold_ms = 800;
  uint64_t local_traffic_ceiling_bytes = 15'000'000;
  uint64_t report_cooldown_secs = 1200;
  uint64_t confirmation_delay_secs = 20;
};

// POST <backend><path> with the backend's headers and a JSON body.
using BackendPost = std::function<Result<HttpResponse>(const std::string& path, const std::string& body,
                                                       std::chrono::milliseconds timeout)>;

struct OutageReportEnv {
  Clock& clock;
  BackendPost post;
  std::function<bool()> vpn_adapter_active;
};

struct ReportPlace {
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> district;
  std::optional<std::string> country;
  std::optional<std::string> trust_token;
};

Status ensure_outage_history_table(Db& db);

std::string build_outage_report_request(std::string_view device_id, std::string_view issue_type,
                                        const ReportPlace& place);
std::string build_outage_retract_request(std::string_view device_id, const std::optional<std::string>& report_id,
                                         std::string_view reason);

// How one report attempt ended: the stored status, the report id and the log line.
struct ReportOutcome {
  std::string status;
  std::optional<std::string> report_id;
  std::string log_line;
};
ReportOutcome classify_report_response(const Result<HttpResponse>& response);

// Returns the report id (a 2xx answer carrying one), nothing when suppressed or
// failed; an error only when no request could be made.
Result<std::optional<std::string>> submit_outage_report(Db& db, const OutageReportEnv& env,
                                                        const std::string& device_id, const std::string& issue_type,
                                                        const ReportPlace& place, const OutageSettings& settings);

void retract_outage_report(Db& db, const OutageReportEnv& env, const std::string& device_id,
                           const std::optional<std::string>& report_id, const std::string& reason);

}  // namespace brolt
