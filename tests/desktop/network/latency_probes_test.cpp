// The DNS-over-HTTPS and TCP connect probes: their arithmetic and parsing as
// tables, whole bursts against a loopback DoH stand-in and a TCP listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/core/network/latency_probes.h"
#include "testing/servers/doh_server.h"
#include "tests/desktop/network/measurement_calls.h"
#include "tests/support/net_namespace.h"

namespace brolt {
namespace {

using namespace std::chrono_literals;
using test::DohAnswer;
using test::DohServer;

// Pins the pure helpers first, so that the burst tests can use probe_statistics as the yardstick
// for the figures in a measured result. A burst test prepares a loopback server or a Listener,
// measures against its address, then checks the samples, the flag or the error. Failures come back
// as text, and the last test shows the command layer handing the same text on as its answer.
TEST(ProbeStatistics, MedianIsTheUpperMiddleAndJitterThePopulationDeviation) {
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t median, min, max, jitter;
  };
  // Sorted, the first row is 10 11 12 30, and index 4 / 2 = 2 picks 12: an even count yields a
  // measured value, not an average of two. Its mean is 15.75 and the squared deviations sum to
  // 272.75; divided by 4, not by 3, that is the 68.1875 under the root. Dividing by the full count
  // also gives a single sample a jitter of 0.
  const Case cases[] = {
      {{10, 12, 30, 11}, 12, 10, 30, 8},      // sqrt(68.1875) = 8.26
      {{20, 20, 21, 22, 20}, 20, 20, 22, 1},  // sqrt(0.64) = 0.8
      {{7}, 7, 7, 7, 0},
      {{5, 1}, 5, 1, 5, 2},
      {{1, 2}, 2, 1, 2, 1},  // deviation 0.5 rounds away from zero
  };
  for (const auto& c : cases) {
    ProbeStatistics s = probe_statistics(c.samples);
    EXPECT_EQ(s.median_ms, c.median);
    EXPECT_EQ(s.min_ms, c.min);
    EXPECT_EQ(s.max_ms, c.max);
    EXPECT_EQ(s.jitter_ms, c.jitter);
  }
}

TEST(DohAnswer, ValidationFlagRules) {
  struct Case {
    const char* body;
    std::optional<bool> validated;  // none: not JSON
  };
  // A body counts as validated when AD is the boolean true or Answer is a non-empty array, whose
  // elements are not inspected. Valid JSON of another shape gives false, while a cut-off object or
  // text after the value gives no answer at all.
  const Case cases[] = {
      {R"({"Status":0,"AD":true,"Answer":[]})", true},
      {R"({"Status":0,"AD":false,"Answer":[]})", false},
      {R"({"Status":0,"AD":false})", false},
      {R"({"Status":0,"Answer":[{"name":"a.","type":1,"data":"192.0.2.1"}]})", true},  // any answer counts
      {R"({"AD":"true"})", false},
      {R"({"AD":1,"Answer":{}})", false},
      {R"({"AD":true,"AD":false})", false},  // the later member wins
      {R"({"Question":[{"name":"a."}],"Answer":[[1]]})", true},
      {R"({"Extra":{"AD":true,"Answer":[1]}})", false},  // only top-level members count
      {R"([1,2])", false},
      {R"("text")", false},
      {"", std::nullopt},
      {"<html>resolver error</html>", std::nullopt},
      {R"({"AD":true)", std::nullopt},
      {R"({"AD":true} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(doh_answer_validated(c.body), c.validated) << c.body;
  EXPECT_FALSE(doh_answer_validated(test::dns_wire_answer("example.com")));
  // Two hundred nested arrays are well-formed JSON, yet no answer is expected, so the nesting
  // depth must stay bounded. EXPECT_FALSE on an optional tests for emptiness; a contained false
  // would fail here.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(doh_answer_validated(deep));
}

TEST(TcpTarget, UrlAndPortParsing) {
  struct Case {
    const char* url;
    const char* host;  // null: the error below
    uint16_t port;
    const char* error;
  };
  const Case cases[] = {
      {"https://dns.example:8443/dns-query?name=a.example", "dns.example", 8443, nullptr},
      {"https://dns.example/path", "dns.example", 443, nullptr},
      {"http://dns.example", "dns.example", 80, nullptr},
      {"dns.example", "dns.example", 443, nullptr},
      {"dns.example?port=:80", "dns.example", 443, nullptr},
      {"http://h:+80", "h", 80, nullptr},
      {"h:0080", "h", 80, nullptr},
      {"h:65535", "h", 65535, nullptr},
      {"h:0", "h", 0, nullptr},
      {"HTTPS://dns.example/x", nullptr, 0,
       "Invalid port in HTTPS://dns.example/x: cannot parse integer from empty string"},
      {"https://dns.example:", nullptr, 0,
       "Invalid port in https://dns.example:: cannot parse integer from empty string"},
      {"https://dns.example:70000", nullptr, 0,
       "Invalid port in https://dns.example:70000: number too large to fit in target type"},
      {"h:65536", nullptr, 0, "Invalid port in h:65536: number too large to fit in target type"},
      {"h:-1", nullptr, 0, "Invalid port in h:-1: invalid digit found in string"},
      {"h:+", nullptr, 0, "Invalid port in h:+: invalid digit found in string"},
      {"h:99999x", nullptr, 0, "Invalid port in h:99999x: number too large to fit in target type"},
      {"https://[::1]:443", nullptr, 0, "Invalid port in https://[::1]:443: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto t = parse_tcp_target(c.url);
    if (c.host) {
      ASSERT_TRUE(t) << c.url << ": " << t.error();
      EXPECT_EQ(t->host, c.host) << c.url;
      EXPECT_EQ(t->port, c.port) << c.url;
    } else {
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error(), c.error);
    }
  }
}

TEST(DohProbe, AWholeBurstOnOneWarmConnection) {
  DohServer server;
  server.set_answer(DohAnswer{.ad = true});
  auto r = measure_doh_latency(server.url("example.com"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples.size(), 4u);
  EXPECT_TRUE(r->dnssec);
  EXPECT_EQ(r->latency_ms, probe_statistics(r->samples).median_ms);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);  // the warm-up and four timed queries
  for (const auto& q : reqs) {
    EXPECT_EQ(q.accept, "application/dns-json");
    EXPECT_EQ(q.name, "example.com");
    EXPECT_EQ(q.type, "A");
  }
  // One connection for all five requests means the warm-up alone pays for connecting, and the four
  // samples hold just the query time.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(DohProbe, FailedAttemptsGiveNoSampleAndTheLastAnswerSetsTheFlag) {
  DohServer server;
  // Warm-up, then: an error status, a page, the wire format, one good answer.
  server.script({DohAnswer{}, DohAnswer{.status = 500}, DohAnswer{.form = DohAnswer::Form::NotJson},
                 DohAnswer{.form = DohAnswer::Form::Wire}, DohAnswer{.records = 2}});
  auto one = measure_doh_latency(server.url());
  ASSERT_TRUE(one) << one.error();
  // The error status, the page and the wire format each cost their sample, but none of them ends
  // the burst.
  EXPECT_EQ(one->samples.size(), 1u);
  EXPECT_EQ(one->jitter_ms, 0u);
  EXPECT_EQ(one->min_ms, one->samples[0]);
  EXPECT_EQ(one->max_ms, one->samples[0]);
  EXPECT_TRUE(one->dnssec);  // no AD, but a non-empty Answer

  // Two usable answers disagree here: the first has the AD flag, the second neither flag nor
  // records. The two 503s after them leave the flag alone, so dnssec must end false; keeping an
  // earlier true would fail.
  server.script({DohAnswer{}, DohAnswer{.ad = true}, DohAnswer{.ad = false, .records = 0}, DohAnswer{.status = 503},
                 DohAnswer{.status = 503}});
  auto last = measure_doh_latency(server.url());
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->samples.size(), 2u);
  EXPECT_FALSE(last->dnssec);

  // With no usable answer the burst is an error, not a record of zeros.
  server.set_answer(DohAnswer{.form = DohAnswer::Form::Wire});
  auto wire = measure_doh_latency(server.url());
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error(), "All DNS benchmark queries failed");
}

TEST(DohProbe, TheClockStopsAtTheHeadAndAnAnswerPastTheLimitIsLost) {
  DohServer server;
  server.script({DohAnswer{}, DohAnswer{.delay = 150ms}, DohAnswer{.delay = 2000ms}});
  DohProbeTuning tuning;
  // The limit lies between the two scripted delays: 150 ms still gives a sample, 2000 ms does not.
  tuning.timeout = 1000ms;
  auto r = measure_doh_latency(server.url(), tuning);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->samples.size(), 3u);  // the late answer timed out
  EXPECT_GE(r->samples[0], 150u);
  // The delayed answer comes first in samples, which stay in query order; a sorted list would have
  // it last.
  EXPECT_EQ(r->max_ms, r->samples[0]);
}

TEST(DohProbe, RefusedUrlsAndUnreachableResolvers) {
  // The scheme is required and must be in lower case. A bare host, which parse_tcp_target accepts
  // with port 443, is refused here.
  for (const char* url : {"HTTPS://dns.example/dns-query", "ftp://dns.example/", "dns.example/dns-query", ""}) {
    auto r = measure_doh_latency(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "Invalid protocol: only http/https allowed");
  }
  int dead_port = 0;
  {
    // Destroying the server leaves a port number where nothing listens, so the connects are
    // refused at once and the test need not wait for timeouts.
    DohServer gone;
    dead_port = gone.port();
  }
  auto r = measure_doh_latency("http://127.0.0.1:" + std::to_string(dead_port) + "/dns-query?name=a&type=A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "All DNS benchmark queries failed");
}

// A listening socket that never accepts: the kernel completes the handshakes.
class Listener {
 public:
  // The zeroed address leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // can tell which one only after bind. Connections are never taken off the queue, so the backlog
  // must hold a whole burst: five fit in 64.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  // Resetting fd_ makes a second call do nothing. A test can close early, and the destructor then
  // cannot close a descriptor number that has been reused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TcpProbe, ConnectsFiveTimesToTheUrlsHostAndPort) {
  Listener listener;
  // The path and query must not reach the connect. Nothing ever replies on this socket, so a probe
  // that waited for TLS or HTTP despite the https scheme would fail.
  std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/game?region=eu";
  auto r = measure_tcp_connect_latency(url);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples.size(), 5u);
  ProbeStatistics s = probe_statistics(r->samples);
  EXPECT_EQ(r->median_ms, s.median_ms);
  EXPECT_EQ(r->jitter_ms, s.jitter_ms);

  int port = listener.port();
  listener.close();
  // The same port now refuses, so the burst ends without a sample; the message names the parsed
  // host and port, not the URL.
  auto refused = measure_tcp_connect_latency("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TCP connect to 127.0.0.1:" + std::to_string(port) + " failed on all attempts");

  auto bad = measure_tcp_connect_latency("https://[::1]:443");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid port in https://[::1]:443: invalid digit found in string");
}

using test::NetNamespaceTest;

// Without any network the system resolver fails at once, and nothing leaves
// this machine.
TEST_F(NetNamespaceTest, AHostThatDoesNotResolve) {
  auto r = measure_tcp_connect_latency("https://probe-target.invalid/x");
  ASSERT_FALSE(r);
  // rfind with position 0 matches only at the start, so this is a prefix test. The rest of the
  // message is the system resolver's own wording, which varies.
  EXPECT_EQ(r.error().rfind("Failed to resolve host probe-target.invalid: failed to lookup address information: ", 0),
            0u)
      << r.error();
}

TEST(ProbeCommands, AnswerRecordsOrMessages) {
  DohServer doh;
  doh.set_answer(DohAnswer{.ad = true});
  Listener listener;
  test::MeasurementCalls calls;

  CommandAnswer dns = calls.call("probe_dns_latency", {{"url", doh.url()}});
  ASSERT_TRUE(dns.ok) << dns.value;
  // ordered_json keeps the members as they were written; plain json would sort the keys and hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(dns.value);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"latency_ms", "min_ms", "max_ms", "jitter_ms", "dnssec", "samples"}));
  EXPECT_EQ(j["dnssec"], true);
  EXPECT_EQ(j["samples"].size(), 4u);

  CommandAnswer tcp =
      calls.call("probe_endpoint_latency", {{"url", "http://127.0.0.1:" + std::to_string(listener.port())}});
  ASSERT_TRUE(tcp.ok) << tcp.value;
  EXPECT_EQ(nlohmann::json::parse(tcp.value)["samples"].size(), 5u);

  EXPECT_EQ(calls.call("probe_dns_latency", {{"url", "ftp://x"}}),
            (CommandAnswer{false, "Invalid protocol: only http/https allowed"}));
  EXPECT_EQ(calls.call("probe_endpoint_latency", {{"url", "h:70000"}}),
            (CommandAnswer{false, "Invalid port in h:70000: number too large to fit in target type"}));
  EXPECT_FALSE(calls.call("probe_dns_latency").ok);
}

}  // namespace
}  // namespace brolt
