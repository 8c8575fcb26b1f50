/*
 * Creates libcurl easy handles and applies the shared options to them. new_curl_easy can return
 * null, so check its result before passing the handle to set_curl_handle_options. Options left at
 * zero or null are skipped, not reset: on a reused handle, an earlier timeout stays in force.
 */
#include "common/curl_handle.h"

#include "common/url.h"

namespace brolt {

CurlEasy new_curl_easy() {
  ensure_curl_global_init();
  return CurlEasy(curl_easy_init());
}

void set_curl_handle_options(CURL* h, const CurlHandleOptions& o) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (o.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.web_protocols_only) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  if (o.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  if (o.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent);
  if (o.ca_file && *o.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file);
  // libcurl keeps this pointer, so the buffer must outlive its use by the handle. Emptying it
  // first keeps stale text from passing for a new error.
  if (o.error_buffer) {
    o.error_buffer[0] = 0;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, o.error_buffer);
  }
}

}  // namespace brolt
