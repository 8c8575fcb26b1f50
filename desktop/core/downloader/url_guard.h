// Which download URLs may be fetched: only http and https to public
// addresses. The check runs once up front (validate_download_url) and again
// on every address curl is about to connect to, so a name that resolves to a
// public address for the check and a private one for the transfer, or a
// redirect to a private target, is still refused.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace brolt {

// True for the loopback, private, link-local, carrier-grade NAT and
// unspecified addresses; `address` is an IPv4 or IPv6 address text.
bool is_private_or_loopback(std::string_view address);

struct NetworkPolicy {
  // Whether an address (standard text form) may not be contacted.
  std::function<bool(const std::string&)> refuse_address;
  // Host name resolution: address texts in resolver order, or the resolver's error text.
  std::function<Result<std::vector<std::string>>(const std::string& host, const std::string& port)> resolve;
  // Extra "host:port:address" pins handed to curl (tests use them to stand
  // in for a resolver that answers differently at connect time).
  std::vector<std::string> pinned_addresses;
};

// The policy of the product: refuses private and loopback addresses.
NetworkPolicy default_network_policy();
// For tests and benchmarks only: loopback servers may be reached.
NetworkPolicy loopback_allowed_policy();

Status validate_download_url(const std::string& url, const NetworkPolicy& policy);

// The URL split into the parts the downloader uses; scheme and host lower case.
struct UrlParts {
  std::string scheme;
  std::string host;  // as the URL carries it, IPv6 literals with brackets
  std::string port;  // explicit port or the scheme's default
  bool explicit_port = false;
};
Result<UrlParts> parse_url_parts(const std::string& url);

// The Referer a request carries: a given referrer trimmed (none when blank),
// else scheme://host/ of the URL itself.
std::optional<std::string> referer_for(const std::string& url, const std::optional<std::string>& referrer);

// One curl handle set up for downloader use: http/https only, no proxies,
// no automatic redirects, and the connect-time address check.
class GuardedCurl {
 public:
  explicit GuardedCurl(const NetworkPolicy& policy);
  ~GuardedCurl();
  GuardedCurl(const GuardedCurl&) = delete;
  GuardedCurl& operator=(const GuardedCurl&) = delete;

  CURL* handle() const { return curl_; }
  bool ok() const { return curl_ != nullptr; }
  // Re-applies the fixed options after curl_easy_reset.
  void apply_fixed_options();
  // The refusal text when the last transfer was stopped by the address check.
  std::optional<std::string> refused() const { return refused_; }
  void clear_refused() { refused_.reset(); }

 private:
  static curl_socket_t open_socket(void* self, curlsocktype purpose, struct curl_sockaddr* addr);
  const NetworkPolicy& policy_;
  CURL* curl_ = nullptr;
  curl_slist* pins_ = nullptr;
  std::optional<std::string> refused_;
};

}  // namespace brolt
