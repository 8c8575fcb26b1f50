/*
 * Measures how quickly a DNS-over-HTTPS server answers and how quickly a TCP connection is made.
 * Both probes do one uncounted warm-up, then a number of timed attempts with a pause before each,
 * and hand the good samples to probe_statistics. Failed attempts are left out of the samples, and
 * a probe fails only when none is left. For DNS, libcurl callbacks fill a DohExchange whose body
 * is then read by a SAX parser.
 */
#include "desktop/core/network/latency_probes.h"

#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/curl_handle.h"
#include "common/speed_transfer.h"
#include "common/url.h"

namespace brolt {

namespace {

using std::chrono::milliseconds;

// Fractions are dropped, so 12.9 ms becomes 12, and a negative span becomes 0 instead of wrapping
// to a huge unsigned value.
uint64_t whole_ms(MonoTime from, MonoTime to) {
  auto ms = std::chrono::duration_cast<milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A DNS answer is a few hundred bytes; a resolver sending more is cut off.
constexpr size_t kMaxDohBody = 1 << 20;
// Limits how deeply arrays and objects may nest; open returns false beyond it, which stops the
// parse.
constexpr int kMaxDohDepth = 32;

// Streams the body and keeps only the two members the verdict needs.
class DohAnswerReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool validated() const { return ad_ || answer_entries_ > 0; }

  bool null() override { return value(); }
  bool boolean(bool v) override {
    if (depth_ == 1 && key_ == "AD") ad_ = v;
    return value();
  }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    // The root object is depth 1, so this matches only a top-level "Answer". It is tested before
    // open raises the depth, and in_answer_ is set after it, so the array does not count itself as
    // an entry.
    bool answer = depth_ == 1 && key_ == "Answer";
    if (!open()) return false;
    if (answer) answer_entries_ = 0, in_answer_ = true;
    return true;
  }
  bool end_array() override {
    // The depth has not been lowered yet, so 2 means that a top-level array is closing. Arrays
    // nested inside an answer entry are deeper and leave the flag alone.
    if (depth_ == 2) in_answer_ = false;
    return close();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      // A later member of the same name replaces the earlier one.
      if (k == "AD") ad_ = false;
      if (k == "Answer") answer_entries_ = 0;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Counts direct elements of the Answer array. Members of an entry object sit at depth 3 and are
  // not counted.
  bool value() {
    if (depth_ == 2 && in_answer_) ++answer_entries_;
    return true;
  }
  bool open() {
    // A container is itself a value of its parent, so it is counted before the depth goes up.
    value();
    return ++depth_ <= kMaxDohDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_;
  bool ad_ = false;
  bool in_answer_ = false;
  size_t answer_entries_ = 0;
};

// One request's answer as the DNS probe sees it.
struct DohExchange {
  CURL* h = nullptr;
  Clock* clock = nullptr;
  long status = 0;
  std::optional<MonoTime> head_at;  // the final answer's head is complete
  std::string body;
  bool too_big = false;
};

size_t doh_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<DohExchange*>(user);
  size_t len = size * n;
  // A line holding only a line break ends a response head. Codes below 200 are interim responses,
  // so their heads do not stop the clock. Taking the time here keeps the body transfer out of the
  // sample.
  if (len <= 2 && (data[0] == '\r' || data[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !x->head_at) {
      x->status = code;
      x->head_at = x->clock->mono();
    }
  }
  return len;
}

size_t doh_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<DohExchange*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit. The error return makes
  // curl_easy_perform fail, and the attempt is dropped.
  if (x->body.size() + len > kMaxDohBody) {
    x->too_big = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->body.append(data, len);
  return len;
}

}  // namespace

ProbeStatistics probe_statistics(const std::vector<uint64_t>& samples) {
  ProbeStatistics s;
  if (samples.empty()) return s;
  std::vector<uint64_t> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  s.min_ms = sorted.front();
  s.max_ms = sorted.back();
  // For an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30.
  s.median_ms = sorted[sorted.size() / 2];
  double n = static_cast<double>(samples.size());
  double mean = 0;
  for (auto v : samples) mean += static_cast<double>(v);
  mean /= n;
  double variance = 0;
  for (auto v : samples) variance += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
  // Dividing by n gives the population variance, and jitter is its rounded square root. For 10,
  // 20, 30, 40 the mean is 25, the variance 125 and the jitter 11.
  variance /= n;
  s.jitter_ms = static_cast<uint64_t>(std::round(std::sqrt(variance)));
  return s;
}

// Absent means the body was not valid JSON or nested too deeply, which the caller treats as a
// failed attempt, distinct from false.
std::optional<bool> doh_answer_validated(std::string_view body) {
  DohAnswerReader reader;
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader)) return std::nullopt;
  return reader.validated();
}

Result<DnsLatencyResult> measure_doh_latency(const std::string& url, const DohProbeTuning& tuning, Clock& clock) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail("Invalid protocol: only http/https allowed");
  CURL* h = new_curl_easy().release();
  if (!h) return fail("Failed to create client: could not create a libcurl handle");
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/dns-json");
  // The callbacks hold a pointer to x, so it has to outlive every transfer on h.
  DohExchange x{h, &clock};
  set_curl_handle_options(h, {.timeout = tuning.timeout, .web_protocols_only = true});
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // The warm-up's connection is kept for the timed requests.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 5L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 30L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, doh_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, doh_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

  // The callbacks only add to x, so it is cleared before each request. A leftover head_at would
  // keep doh_header from recording the new time.
  auto exchange = [&]() -> CURLcode {
    x.status = 0;
    x.head_at.reset();
    x.body.clear();
    x.too_big = false;
    return curl_easy_perform(h);
  };

  (void)exchange();  // warm-up: its answer does not count
  DnsLatencyResult result;
  for (int i = 0; i < tuning.attempts; ++i) {
    // The pause comes before the clock is read and is not part of the sample.
    clock.sleep(tuning.pause);
    MonoTime started = clock.mono();
    if (exchange() != CURLE_OK || !x.head_at) continue;
    if (x.status < 200 || x.status > 299) continue;
    auto validated = doh_answer_validated(x.body);
    if (!validated) continue;
    // Each good attempt overwrites this, so the last one decides.
    result.dnssec = *validated;
    result.samples.push_back(whole_ms(started, *x.head_at));
  }
  curl_easy_cleanup(h);
  // libcurl does not copy the header list, so it is freed only after the handle that refers to it.
  curl_slist_free_all(headers);

  if (result.samples.empty()) return fail("All DNS benchmark queries failed");
  ProbeStatistics s = probe_statistics(result.samples);
  result.latency_ms = s.median_ms;
  result.min_ms = s.min_ms;
  result.max_ms = s.max_ms;
  result.jitter_ms = s.jitter_ms;
  return result;
}

Result<uint16_t> parse_port_number(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // One leading plus sign is allowed, so "+443" is 443, while "+" alone is an error.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string");
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps value small enough that the next multiplication by ten cannot
    // overflow 32 bits, however long the text is.
    if (value > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<uint16_t>(value);
}

Result<TcpTarget> parse_tcp_target(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find('?'));
  TcpTarget t;
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    t.host = rest;
    t.port = url.starts_with("http://") ? 80 : 443;
    return t;
  }
  t.host = rest.substr(0, colon);
  auto port = parse_port_number(rest.substr(colon + 1));
  if (!port) return fail(fmt::format("Invalid port in {}: {}", url, port.error()));
  t.port = *port;
  return t;
}

namespace {

// One non-blocking connect that gives up after `timeout`; true when it was made.
bool tcp_connect(const sockaddr* addr, socklen_t len, milliseconds timeout) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool made = false;
  if (::connect(fd, addr, len) == 0) {
    made = true;
  } else if (errno == EINPROGRESS) {
    // The deadline is fixed once, so a poll interrupted by a signal resumes with the time that is
    // left, not the full timeout. At zero, poll still makes one last check without waiting.
    auto deadline = MonoClock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - MonoClock::now()).count();
      if (left < 0) left = 0;
      pollfd p{fd, POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0) {
        int err = 0;
        socklen_t err_len = sizeof err;
        // A socket also becomes writable when the connect fails, so SO_ERROR has to be read to
        // tell the two apart.
        made = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return made;
}

}  // namespace

Result<EndpointLatencyResult> measure_tcp_connect_latency(const std::string& url, const TcpProbeTuning& tuning,
                                                          Clock& clock) {
  auto target = parse_tcp_target(url);
  if (!target) return fail(target.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(target->port);
  // The name is resolved once, before any timing, so lookup time is not part of the samples.
  int rc = ::getaddrinfo(target->host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes have their own text from gai_strerror.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(
        fmt::format("Failed to resolve host {}: failed to lookup address information: {}", target->host, reason));
  }
  if (!found) return fail("No socket addresses resolved for " + target->host);
  sockaddr_storage addr{};
  socklen_t addr_len = found->ai_addrlen;
  // The first address is copied out so that the list can be freed at once, and all attempts go to
  // that same address.
  std::memcpy(&addr, found->ai_addr, addr_len);
  ::freeaddrinfo(found);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);

  (void)tcp_connect(sa, addr_len, tuning.timeout);  // warm-up
  EndpointLatencyResult result;
  for (int i = 0; i < tuning.attempts; ++i) {
    clock.sleep(tuning.pause);
    MonoTime started = clock.mono();
    // The sample ends after tcp_connect has closed its socket, so it covers creating, connecting
    // and closing it. Failed or timed-out connects add no sample.
    if (tcp_connect(sa, addr_len, tuning.timeout)) result.samples.push_back(whole_ms(started, clock.mono()));
  }
  if (result.samples.empty())
    return fail(fmt::format("TCP connect to {}:{} failed on all attempts", target->host, target->port));
  ProbeStatistics s = probe_statistics(result.samples);
  result.median_ms = s.median_ms;
  result.min_ms = s.min_ms;
  result.max_ms = s.max_ms;
  result.jitter_ms = s.jitter_ms;
  return result;
}

}  // namespace brolt
