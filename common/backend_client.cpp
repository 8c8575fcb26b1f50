/*
 * Builds a backend request in layers: one table gives the method, path and time limit, the next
 * step adds the base URL and key headers, and the last hands the result to http_send. Callers may
 * pass their own settings at either of the last two steps. The latency probe bypasses these layers
 * and drives curl itself, because it needs the moment a response head ended; its callbacks report
 * through a ProbeState on the probe's stack.
 */
#include "common/backend_client.h"
#include "common/settings_table.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/curl_handle.h"
#include "common/paths.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;

// The deployment's backend. The key is public (it only identifies the
// project), but it is still a setting so tests and other deployments can
// replace it.

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// head_at means something only while head_done is true; with several heads it keeps the end of the
// latest one.
struct ProbeState {
  bool head_done = false;
  MonoTime head_at{};
};

size_t probe_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<ProbeState*>(user);
  std::string_view line(data, size * n);
  // A status line opens a new head, so a transfer that breaks off inside the head after a redirect
  // does not pass as answered.
  if (line.starts_with("HTTP/")) st->head_done = false;
  // The blank line ends a head; a 1xx or redirect head is followed by another.
  if (line == "\r\n" || line == "\n") {
    st->head_done = true;
    st->head_at = MonoClock::now();
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

// The body is not needed: stop at its first byte.
size_t probe_body(char*, size_t, size_t, void*) { return 0; }

}  // namespace

BackendSettings backend_settings() {
  BackendSettings s{setting_text(Setting::BackendUrl), setting_text(Setting::BackendAnonKey)};
  // Every endpoint path starts with a slash: "host//" becomes "host", then
  // "host/functions/v1/geo".
  s.base_url = without_trailing_slash(s.base_url);
  return s;
}

BackendEndpoint backend_endpoint(BackendCall call) {
  switch (call) {
    case BackendCall::Geolocation: return {"GET", "/functions/v1/geo", 4s};
    case BackendCall::SpeedTestSubmit: return {"POST", "/functions/v1/submit-speedtest", 10s};
    case BackendCall::OutageReport: return {"POST", "/functions/v1/submit-outage", 5s};
    case BackendCall::LatencyTelemetry: return {"POST", "/rest/v1/rpc/submit_latency_telemetry", 5s};
    case BackendCall::QuotaTelemetry: return {"POST", "/rest/v1/rpc/submit_quota_telemetry", 5s};
  }
  // Reached only by a value outside the enum.
  return {"GET", "/", 5s};
}

HttpRequest backend_request(const BackendSettings& settings, BackendCall call, std::optional<std::string> json_body) {
  BackendEndpoint ep = backend_endpoint(call);
  HttpRequest req;
  req.method = std::string(ep.method);
  req.url = settings.base_url + std::string(ep.path);
  req.timeout = ep.timeout;
  req.headers.emplace_back("apikey", settings.anon_key);
  req.headers.emplace_back("Authorization", "Bearer " + settings.anon_key);
  if (json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*json_body);
  }
  return req;
}

Result<HttpResponse> backend_send(BackendCall call, std::optional<std::string> json_body,
                                  const BackendSettings& settings) {
  return http_send(backend_request(settings, call, std::move(json_body)));
}

Result<int64_t> probe_url_latency(const std::string& url, std::chrono::milliseconds timeout) {
  CurlEasy curl = new_curl_easy();
  if (!curl) return fail("HTTP client init error: failed to create an HTTP client");
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  ProbeState st;
  set_curl_handle_options(h,
                          {.timeout = timeout, .follow_redirects = true, .max_redirects = 10, .error_buffer = errbuf});
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, probe_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, probe_body);

  MonoTime start = MonoClock::now();
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // probe_body takes 0 bytes, which curl reports as a write error; after a complete head that is
  // the expected end. An answer without a body ends with CURLE_OK instead.
  bool stopped_at_body = rc == CURLE_WRITE_ERROR && st.head_done;
  if (rc != CURLE_OK && !stopped_at_body)
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (status < 200 || status > 299) {
    std::string reason = http_reason_phrase(status);
    return fail(fmt::format("HTTP {} {}", status, reason.empty() ? "<unknown status code>" : reason));
  }
  // The clock started before the transfer, so name lookup, connecting, TLS and any redirects count
  // too. Fractions are cut: 12.9 ms gives 12.
  return std::chrono::duration_cast<std::chrono::milliseconds>(st.head_at - start).count();
}

}  // namespace brolt
