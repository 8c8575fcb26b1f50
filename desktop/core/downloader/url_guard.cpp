/*
 * Decides whether a download URL may be contacted and enforces the same decision when curl
 * connects. validate_download_url() checks scheme, host name and resolved addresses up front,
 * while GuardedCurl repeats the address check in its socket callback, where the address actually
 * used is known. Both ask the refuse_address function of one NetworkPolicy, so a changed policy
 * affects both stages. The default policy combines the system resolver with the address ranges
 * tested here.
 */
#include "desktop/core/downloader/url_guard.h"
#include "common/curl_handle.h"
#include "common/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "common/url.h"
#include "desktop/core/downloader/download_names.h"

namespace brolt {

// Takes the address in host byte order. For a 12-bit network the mask is 0xFFF00000, so 0xAC1F0001
// becomes 0xAC100000 and matches, while 0xAC200001 becomes 0xAC200000 and does not.
static bool v4_refused(uint32_t a) {
  auto in = [a](uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return a == 0 || a == 0xFFFFFFFFu || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

bool is_private_or_loopback(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4_refused(ntohl(v4.s_addr));
  in6_addr v6{};
  // Text that is not an address counts as not private, so host names must be resolved before they
  // are asked about here.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const uint8_t* b = v6.s6_addr;
  static const uint8_t zero[16] = {};
  if (std::memcmp(b, zero, 16) == 0) return true;                         // ::
  if (std::memcmp(b, zero, 15) == 0 && b[15] == 1) return true;           // ::1
  if ((b[0] & 0xFE) == 0xFC) return true;                                 // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                 // fe80::/10
  if (std::memcmp(b, zero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF) {  // ::ffff:a.b.c.d
    // A mapped address stands for an IPv4 one and gets the same rules. Joining the bytes from the
    // highest down already gives host order, so no ntohl is needed.
    uint32_t a = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    return v4_refused(a);
  }
  return false;
}

static Result<std::vector<std::string>> system_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

NetworkPolicy default_network_policy() {
  NetworkPolicy p;
  p.refuse_address = [](const std::string& a) { return is_private_or_loopback(a); };
  p.resolve = system_resolve;
  return p;
}

NetworkPolicy loopback_allowed_policy() {
  NetworkPolicy p = default_network_policy();
  // This accepts every address, not just loopback. The scheme and host name checks in
  // validate_download_url() still apply, so a test server has to be named by its address rather
  // than as localhost.
  p.refuse_address = [](const std::string&) { return false; };
  return p;
}

// Only what a download may be: an http or https URL with a host.
static Result<Url> parse(const std::string& url) {
  auto parsed = parse_url(url);
  if (parsed && !parsed->host) return fail("No host part in the URL");
  return parsed;
}

Result<UrlParts> parse_url_parts(const std::string& url) {
  auto p = parse(url);
  if (!p) return fail(p.error());
  UrlParts out;
  out.scheme = p->scheme;
  out.host = p->host.value_or("");
  out.explicit_port = p->port.has_value();
  // Any scheme other than https falls back to port 80.
  out.port = p->port.value_or(p->scheme == "https" ? "443" : "80");
  return out;
}

static bool ends_with(const std::string& s, std::string_view suffix) {
  // The length test comes first because the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Status validate_download_url(const std::string& url, const NetworkPolicy& policy) {
  auto parsed = parse(url);
  if (!parsed) return fail("Invalid URL: " + parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail("Disallowed URL scheme: " + parsed->scheme);
  }
  const std::string host = parsed->host.value_or("");
  if (host.empty()) return fail("Missing host in URL");
  // These names are refused before the resolver is asked. The leading dot in each suffix limits
  // the match to whole labels, so a name that merely ends in the letters "local" passes this test.
  if (host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".local") ||
      ends_with(host, ".internal") || ends_with(host, ".lan")) {
    return fail("Disallowed local/internal hostname");
  }
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (policy.refuse_address(host)) return fail("Target URL points to private or loopback IP (" + host + ")");
    return {};
  }
  std::string port = parsed->port.value_or(parsed->scheme == "https" ? "443" : "80");
  auto addrs = policy.resolve(host, port);
  if (!addrs) return fail("DNS resolution failed for " + host + ": " + addrs.error());
  // One refused address rejects the URL even if the others are public, since curl could connect to
  // any of them.
  for (const auto& a : *addrs) {
    if (policy.refuse_address(a)) return fail("Target URL resolves to private or loopback IP (" + a + ")");
  }
  return {};
}

std::optional<std::string> referer_for(const std::string& url, const std::optional<std::string>& referrer) {
  if (referrer) {
    std::string t = trim_white_space(*referrer);
    // A blank referrer means that no Referer is sent; it does not fall back to the URL's own host.
    if (t.empty()) return std::nullopt;
    return t;
  }
  auto p = parse(url);
  if (!p) return std::nullopt;
  const std::string host = p->host.value_or("");
  if (host.empty()) return std::nullopt;
  return p->scheme + "://" + host + "/";
}

// The policy is kept by reference and must outlive this object. The pins are collected before the
// options are applied, because apply_fixed_options() hands the finished list to curl.
GuardedCurl::GuardedCurl(const NetworkPolicy& policy) : policy_(policy) {
  curl_ = new_curl_easy().release();
  for (const auto& pin : policy_.pinned_addresses) pins_ = curl_slist_append(pins_, pin.c_str());
  if (curl_) apply_fixed_options();
}

GuardedCurl::~GuardedCurl() {
  // curl does not copy the pin list, so the handle goes first and the list after it.
  if (curl_) curl_easy_cleanup(curl_);
  curl_slist_free_all(pins_);
}

void GuardedCurl::apply_fixed_options() {
  // Redirects are followed by the caller, each target checked again.
  set_curl_handle_options(curl_, {.web_protocols_only = true, .follow_redirects = false});
  // Environment proxies are ignored: with a proxy the connect-time check
  // would see only the proxy's address.
  curl_easy_setopt(curl_, CURLOPT_PROXY, "");
  // The callback receives this object's address, which is one reason the class cannot be copied.
  // curl_easy_reset clears both settings, and without them a transfer would connect with no
  // address check.
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &GuardedCurl::open_socket);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
  if (pins_) curl_easy_setopt(curl_, CURLOPT_RESOLVE, pins_);
}

// curl calls this before opening a connection, with the address it has picked. Returning
// CURL_SOCKET_BAD stops that attempt, and refused_ keeps the reason until clear_refused() is
// called, so a reused handle needs clearing between transfers.
curl_socket_t GuardedCurl::open_socket(void* self_ptr, curlsocktype, struct curl_sockaddr* addr) {
  auto* self = static_cast<GuardedCurl*>(self_ptr);
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, buf, sizeof buf);
  } else if (addr->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, buf, sizeof buf);
  } else {
    self->refused_ = "Target URL resolves to an unsupported address family";
    return CURL_SOCKET_BAD;
  }
  if (self->policy_.refuse_address(buf)) {
    self->refused_ = std::string("Target URL resolves to private or loopback IP (") + buf + ")";
    return CURL_SOCKET_BAD;
  }
  // The callback replaces curl's own socket creation, so it has to open the socket itself.
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

}  // namespace brolt
