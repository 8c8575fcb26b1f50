/*
 * Splits a URL into scheme, host, port, path and query. parse_url checks the scheme itself,
 * returns early for an opaque URI, and otherwise sets up libcurl, hands it the whole text and
 * copies the parts out.
 */
#include "common/url.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/text.h"

namespace brolt {
namespace {

std::optional<std::string> url_part(CURLU* h, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(h, part, &p, 0) != CURLUE_OK || !p) return std::nullopt;
  std::string out(p);
  curl_free(p);
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Url> parse_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return fail("Bad scheme");
  Url out;
  out.scheme = ascii_lower(text.substr(0, colon));
  if (!text.substr(colon + 1).starts_with("//")) {
    out.path = std::string(text.substr(colon + 1));
    return out;
  }
  ensure_curl_global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return fail("Out of memory");
  // libcurl needs a string that ends in NUL, which a string_view does not promise.
  std::string owned(text);
  // The flag lets schemes that libcurl does not itself support through.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  out.host = url_part(h.get(), CURLUPART_HOST);
  if (out.host) out.host = ascii_lower(*out.host);
  out.port = url_part(h.get(), CURLUPART_PORT);
  out.path = url_part(h.get(), CURLUPART_PATH).value_or("/");
  out.query = url_part(h.get(), CURLUPART_QUERY);
  return out;
}

}  // namespace brolt
