// How both programs call the hosted backend: one new client per call with
// that call's time limit, the public anonymous key as `apikey` and as the
// Bearer token, JSON bodies, one attempt, no User-Agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/result.h"

namespace brolt {

struct BackendSettings {
  std::string base_url;  // no trailing slash
  std::string anon_key;
};

// $BROLT_BACKEND_URL and $BROLT_BACKEND_ANON_KEY, else the built-in values.
BackendSettings backend_settings();

enum class BackendCall {
  Geolocation,       // GET  /functions/v1/geo, 4 s
  SpeedTestSubmit,   // POST /functions/v1/submit-speedtest, 10 s
  OutageReport,      // POST /functions/v1/submit-outage, 5 s (report and retraction)
  LatencyTelemetry,  // POST /rest/v1/rpc/submit_latency_telemetry, 5 s
  QuotaTelemetry,    // POST /rest/v1/rpc/submit_quota_telemetry, 5 s
};

struct BackendEndpoint {
  std::string_view method;
  std::string_view path;
  std::chrono::milliseconds timeout;
};

BackendEndpoint backend_endpoint(BackendCall call);

// The request for one call; a body (already JSON text) adds the JSON content type.
HttpRequest backend_request(const BackendSettings& settings, BackendCall call,
                            std::optional<std::string> json_body = std::nullopt);

// Sends once. An error is a transport failure; any status is a response.
Result<HttpResponse> backend_send(BackendCall call, std::optional<std::string> json_body = std::nullopt,
                                  const BackendSettings& settings = backend_settings());

// A timed GET for reachability: whole milliseconds until the answer's head
// arrived (the body is not read), or the error: the client's text for a
// transport failure, "HTTP <code> <reason>" for a status outside 2xx.
Result<int64_t> probe_url_latency(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace brolt
