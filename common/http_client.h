// Plain HTTP calls over libcurl: one easy handle per request, a total time
// limit, no retries, and no User-Agent unless the caller gives one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace brolt {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for any method when non-empty, or always for POST/PUT/PATCH
  std::chrono::milliseconds timeout{5000};
  std::chrono::milliseconds connect_timeout{0};  // 0: bounded by `timeout` only
  bool follow_redirects = false;
  std::optional<std::string> user_agent;
  size_t max_body_bytes = 64 * 1024 * 1024;  // a larger answer fails the call
  std::string ca_file;                       // extra trust anchors in a PEM file (a test host); empty: the system's
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// An error is a transport failure (the text is libcurl's, e.g. "Timeout was
// reached"); any HTTP status is a response.
Result<HttpResponse> http_send(const HttpRequest& request);

// The standard reason phrase of a status ("Too Many Requests"), or "" when unknown.
std::string http_reason_phrase(long status);

// "429 Too Many Requests"; "<unknown status code>" stands in for a missing phrase.
std::string http_status_text(long status);

}  // namespace brolt
