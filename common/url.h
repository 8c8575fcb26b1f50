// URLs split by libcurl's parser: the one parser both programs use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace brolt {

struct Url {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case, IPv6 literals in brackets; none for an opaque URI
  std::optional<std::string> port;  // only when the URL gives one
  std::string path;                 // "/" at least for a URL with an authority; the rest for an opaque one
  std::optional<std::string> query;
};

// Hierarchical URLs ("scheme://authority/path") of any scheme go through
// libcurl, which also removes dot segments from the path; an opaque URI
// ("about:blank", "mailto:x") gives its scheme and the text after the colon.
// The error text is libcurl's.
Result<Url> parse_url(std::string_view text);

// curl_global_init, once per process, before any other libcurl call.
void ensure_curl_global_init();

}  // namespace brolt
