/*
 * Turns an HttpRequest into one blocking libcurl transfer and gathers the answer in an
 * HttpResponse. While curl_easy_perform runs, libcurl hands body chunks and header lines to two
 * callbacks, which fill the response that lives on http_send's stack. The body callback also
 * enforces the size limit and leaves a flag behind, so that stop can be told from a network
 * failure. The status is read last, once the transfer has succeeded. Separate helpers look up
 * headers and put status codes into words.
 */
#include "common/http_client.h"
#include "common/curl_handle.h"
#include "common/text.h"
#include "common/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace brolt {
namespace {

// State of the body callback for one transfer. `response` is borrowed from http_send, which keeps
// it alive until the transfer ends.
struct Sink {
  HttpResponse* response;
  size_t limit;
  bool overflow = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // A body of exactly `limit` bytes passes: with a limit of 10 and 8 bytes held, 2 more fit, while
  // 3 more make 11 and stop the transfer.
  if (sink->response->body.size() + len > sink->limit) {
    sink->overflow = true;
    // Returning a count other than `len` makes libcurl abort with a write error.
    return 0;
  }
  sink->response->body.append(data, len);
  return len;
}

// libcurl passes one complete header line per call, without a terminating NUL, hence the explicit
// length.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string line(data, size * n);
  // A new status line (after a redirect or 100 Continue) starts a new header set.
  if (line.rfind("HTTP/", 0) == 0) {
    // Without this, header() could find a value from a redirect answer before the final one's.
    response->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank one that ends the headers, are accepted and dropped;
  // any other return value would abort the transfer.
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  std::string value(trim_ascii(std::string_view(line).substr(colon + 1)));
  response->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

}  // namespace

// Scans in arrival order and returns a copy. For a name sent several times, such as Set-Cookie,
// walk `headers` instead.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Result<HttpResponse> http_send(const HttpRequest& req) {
  CurlEasy curl = new_curl_easy();
  if (!curl) return fail("failed to create an HTTP client");
  CURL* h = curl.get();

  HttpResponse response;
  Sink sink{&response, req.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {};

  set_curl_handle_options(h, {.timeout = req.timeout,
                              .connect_timeout = req.connect_timeout,
                              .web_protocols_only = true,
                              .follow_redirects = req.follow_redirects,
                              .user_agent = req.user_agent ? req.user_agent->c_str() : nullptr,
                              .ca_file = req.ca_file.c_str(),
                              .error_buffer = errbuf});
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Each callback casts its user pointer blindly, so the pairs must match: a Sink for the body,
  // the HttpResponse for the headers.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

  const bool has_body = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (has_body) {
      // libcurl keeps only this pointer, so `req.body` must stay unchanged until the transfer is
      // over. The explicit size lets the body hold NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    // Setting the post fields already selects POST. For other methods this replaces only the word
    // in the request line, so a PUT is sent as a POST with its name changed.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, std::string(k).append(": ").append(v).c_str());
  // libcurl adds these on its own unless told not to.
  headers = curl_slist_append(headers, "Expect:");
  // With post fields set, libcurl would label the body application/x-www-form-urlencoded. A name
  // with nothing after the colon removes that header, unless the caller gave its own in any letter
  // case.
  if (has_body && std::none_of(req.headers.begin(), req.headers.end(),
                               [](const auto& kv) { return iequals_ascii(kv.first, "Content-Type"); }))
    headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(h);
  // libcurl does not copy the list, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // Tested before `rc`, which in this case holds just a general write error.
  if (sink.overflow) return fail("response body too large");
  if (rc != CURLE_OK) return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A code outside the table, such as 418, gives "418 <unknown status code>".
std::string http_status_text(long status) {
  std::string phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace brolt
