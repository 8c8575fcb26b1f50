/*
 * Learns a file's size, byte-range support and name from response headers alone. probe_url checks
 * the URL and lets send follow redirects by hand, so that each new target passes the same policy
 * check before it is requested. A HEAD goes first, and a one-byte ranged GET is tried only if that
 * exchange failed. Headers gather in a HeaderMap through a libcurl callback and are read once the
 * last response is in.
 */
#include "desktop/core/downloader/url_probe.h"
#include "common/text.h"

#include <cctype>
#include <charconv>

#include "desktop/core/downloader/download_names.h"

namespace brolt {

// Returning the full byte count tells libcurl to carry on; any other value would abort the
// transfer. Lines without a colon, such as the blank one ending the head, are therefore skipped
// but still counted as consumed.
size_t collect_header(char* data, size_t size, size_t n, void* map_ptr) {
  auto* map = static_cast<HeaderMap*>(map_ptr);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    map->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = trim_ascii(line.substr(colon + 1));
  // emplace leaves an existing entry alone, which is what keeps the first value of a repeated
  // header.
  map->emplace(name, std::string(value));
  return size * n;
}

// Keys are stored in lower case and the lookup is exact, so name must be lower case too. One byte
// outside the accepted set discards the whole value.
std::optional<std::string> readable_header(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  if (it == h.end()) return std::nullopt;
  for (unsigned char c : it->second) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return it->second;
}

static std::optional<uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end pointer is compared as well: "12abc" is
  // rejected rather than read as 12. Signs and values beyond 64 bits also yield nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool looks_like_login_url(const std::string& final_url, const std::string& portal_host) {
  std::string u = ascii_lower(final_url);
  // A marker counts as a whole path segment or host label ("/auth/",
  // "//auth.example"), not as the start of a longer word ("/authors").
  for (std::string_view marker : {"/login", "/auth", "/signin"}) {
    size_t pos = 0;
    while ((pos = u.find(marker, pos)) != std::string::npos) {
      size_t after = pos + marker.size();
      if (after >= u.size() || !std::isalnum(static_cast<unsigned char>(u[after]))) return true;
      pos = after;
    }
  }
  if (!portal_host.empty()) {
    if (auto parts = parse_url_parts(final_url)) {
      const std::string& h = parts->host;
      // The dot test keeps the match on a label boundary: for portal "sso.example",
      // "eu.sso.example" matches but "mysso.example" does not.
      if (h == portal_host ||
          (h.size() > portal_host.size() && h.ends_with(portal_host) && h[h.size() - portal_host.size() - 1] == '.')) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// Only Failed makes probe_url try again with a GET; Timeout and Refused end the probe.
enum class Outcome { Ok, Timeout, Failed, Refused };

struct Exchange {
  Outcome outcome = Outcome::Failed;
  std::string error;
  long status = 0;
  HeaderMap headers;
  std::string final_url;
};

// Returning 0 makes libcurl abort with CURLE_WRITE_ERROR. The flag lets send tell this deliberate
// stop from a real write error.
size_t stop_at_body(char*, size_t, size_t, void* flag) {
  *static_cast<bool*>(flag) = true;
  return 0;  // the head is all we want
}

Exchange send(GuardedCurl& c, const std::string& url, bool head, const std::optional<std::string>& referer,
              const NetworkPolicy& policy, const ProbeOptions& opt) {
  Exchange ex;
  // One deadline covers the whole redirect chain. With 3000 ms, a first hop that took 1200 ms
  // leaves 1800 ms for the next. A later call to send starts a fresh deadline.
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  std::string current = url;
  char errbuf[CURL_ERROR_SIZE];
  curl_slist* hdrs = nullptr;
  if (referer) hdrs = curl_slist_append(hdrs, ("Referer: " + *referer).c_str());
  for (int hop = 0;; hop++) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check must come before the request because libcurl reads a timeout of 0 as no limit.
    if (left.count() <= 0) {
      ex.outcome = Outcome::Timeout;
      break;
    }
    CURL* h = c.handle();
    // The reset wipes every option of the previous hop, so the fixed options and all those below
    // must be set again after it, in this order.
    curl_easy_reset(h);
    c.apply_fixed_options();
    c.clear_refused();
    bool body_seen = false;
    ex.headers.clear();
    errbuf[0] = 0;
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, kDownloaderUserAgent);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stop_at_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_seen);
    if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    if (head) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
    }
    CURLcode rc = curl_easy_perform(h);
    // Looked at before rc, so that a refusal is reported as such and does not count as Failed,
    // which would cause a second request.
    if (auto refused = c.refused()) {
      ex.outcome = Outcome::Refused;
      ex.error = *refused;
      break;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      ex.outcome = Outcome::Timeout;
      break;
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body_seen)) {
      ex.outcome = Outcome::Failed;
      ex.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      break;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (ex.status >= 300 && ex.status < 400 && location) {
      // With the default of 5, hops 0 to 4 may redirect and a redirect answered at hop 5 fails, so
      // at most six requests are made.
      if (hop >= opt.max_redirects) {
        ex.outcome = Outcome::Failed;
        ex.error = "Maximum (" + std::to_string(opt.max_redirects) + ") redirects followed";
        break;
      }
      // The string behind location belongs to the curl handle, so it is copied before the next hop
      // resets that handle.
      std::string next = location;
      if (auto ok = validate_download_url(next, policy); !ok) {
        ex.outcome = Outcome::Refused;
        ex.error = ok.error();
        break;
      }
      current = next;
      continue;
    }
    // Any status that is not a followed redirect ends here as Ok, errors included; probe_url
    // judges the status afterwards.
    ex.outcome = Outcome::Ok;
    ex.final_url = current;
    break;
  }
  curl_slist_free_all(hdrs);
  return ex;
}

}  // namespace

Result<UrlProbe> probe_url(const std::string& url, const std::optional<std::string>& referrer,
                           const NetworkPolicy& policy, const ProbeOptions& opt) {
  if (auto ok = validate_download_url(url, policy); !ok) return fail(ok.error());
  GuardedCurl c(policy);
  if (!c.ok()) return fail("HTTP client init failed: curl_easy_init failed");
  auto referer = referer_for(url, referrer);

  Exchange ex = send(c, url, true, referer, policy, opt);
  if (ex.outcome == Outcome::Failed) ex = send(c, url, false, referer, policy, opt);
  switch (ex.outcome) {
    case Outcome::Timeout: return fail("Probe timeout (>3s)");
    case Outcome::Refused: return fail(ex.error);
    case Outcome::Failed: return fail("Probe request failed: " + ex.error);
    case Outcome::Ok: break;
  }

  // Runs ahead of the status checks because a sign-in page often answers 200 and would otherwise
  // pass for the file.
  if (looks_like_login_url(ex.final_url, opt.login_portal_host)) return fail("Login redirect detected");
  if (ex.status == 403) return fail("HTTP 403 Forbidden");
  if (ex.status == 401) return fail("HTTP 401 Unauthorized");
  if (ex.status < 200 || ex.status > 299) return fail("HTTP " + std::to_string(ex.status));

  std::optional<uint64_t> length;
  if (auto cl = readable_header(ex.headers, "content-length")) {
    // A length of zero is treated as absent.
    if (auto v = parse_u64(*cl); v && *v > 0) length = v;
  }
  bool ranges = false;
  if (auto ar = readable_header(ex.headers, "accept-ranges")) {
    std::string l = ascii_lower(*ar);
    ranges = l.find("bytes") != std::string::npos;
  }
  std::optional<uint64_t> size;
  if (ex.status == 206) {
    ranges = true;
    if (auto cr = readable_header(ex.headers, "content-range")) {
      auto slash = cr->rfind('/');
      // For a 206 the total follows the slash: "bytes 0-0/5000" gives 5000, while Content-Length
      // would describe only the one byte sent. That is why length is used only when size is still
      // empty.
      if (slash != std::string::npos) size = parse_u64(std::string_view(*cr).substr(slash + 1));
    }
  }
  if (!size) size = length;
  if (!size) return fail("Content-Length missing or unsegmented");

  UrlProbe probe;
  probe.content_length = *size;
  probe.accepts_ranges = ranges;
  probe.filename = derive_download_file_name(readable_header(ex.headers, "content-disposition"), url);
  return probe;
}

}  // namespace brolt
