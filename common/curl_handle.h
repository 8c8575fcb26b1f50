// One libcurl easy handle set-up for the whole program: the options every
// handle shares, each by name. A caller sets its own (URL, method, headers,
// callbacks, buffer sizes) after these.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace brolt {

struct CurlEasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// A new easy handle (libcurl's global set-up done first), or null.
CurlEasy new_curl_easy();

struct CurlHandleOptions {
  std::chrono::milliseconds timeout{0};          // the whole transfer; 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own
  // http and https only, for the first request and any redirect.
  bool web_protocols_only = false;
  bool follow_redirects = false;
  long max_redirects = 10;           // when following
  const char* user_agent = nullptr;  // none: no User-Agent header
  const char* ca_file = nullptr;     // extra trust anchors (a test host); none or empty: the system's
  char* error_buffer = nullptr;      // CURL_ERROR_SIZE bytes for libcurl's error text
};

// Sets `options` on `h`, plus what no handle here goes without: no signals
// (handles run on worker threads) and TLS peer and host verification.
void set_curl_handle_options(CURL* h, const CurlHandleOptions& options);

}  // namespace brolt
