// Asking a server about a file without fetching it: size, byte-range
// support and a file name.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/downloader/url_guard.h"

namespace brolt {

inline constexpr const char* kDownloaderUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/128.0.0.0 Safari/537.36";

struct ProbeOptions {
  std::chrono::milliseconds timeout{3000};
  int max_redirects = 5;
  std::string login_portal_host;  // lower case; empty means none
};

Result<UrlProbe> probe_url(const std::string& url, const std::optional<std::string>& referrer,
                           const NetworkPolicy& policy, const ProbeOptions& options = {});

// Whether a final URL looks like a sign-in page rather than a file.
bool looks_like_login_url(const std::string& final_url, const std::string& login_portal_host);

// Response headers of the last response: lower-case names, first value kept.
using HeaderMap = std::map<std::string, std::string>;
// A header value when present and made of visible ASCII and tabs only.
std::optional<std::string> readable_header(const HeaderMap& h, const std::string& name);
// Collects headers through CURLOPT_HEADERFUNCTION; resets at each status line.
size_t collect_header(char* data, size_t size, size_t n, void* map);

}  // namespace brolt
