// Short bursts of timed probes for the latency tab: DNS-over-HTTPS queries in
// the JSON form, and TCP connection set-ups to a URL's host and port. Each
// burst starts warm: one untimed request or connection goes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "desktop/core/network/network_records.h"

namespace brolt {

struct ProbeStatistics {
  uint64_t median_ms = 0;  // the upper middle value for an even count
  uint64_t min_ms = 0;
  uint64_t max_ms = 0;
  uint64_t jitter_ms = 0;  // population standard deviation, rounded
};
// Over at least one sample.
ProbeStatistics probe_statistics(const std::vector<uint64_t>& samples);

// What a DNS answer says: AD true, else a non-empty Answer list. None when
// the body is not JSON (or nests deeper than any DNS answer would).
std::optional<bool> doh_answer_validated(std::string_view body);

struct DohProbeTuning {
  int attempts = 4;
  std::chrono::milliseconds pause{15};
  std::chrono::milliseconds timeout{4000};  // each whole request, body included
};

Result<DnsLatencyResult> measure_doh_latency(const std::string& url, const DohProbeTuning& tuning = {},
                                             Clock& clock = real_clock());

struct TcpTarget {
  std::string host;
  uint16_t port = 0;
};
// Scheme, path and query removed; host and port split at the first ':'.
Result<TcpTarget> parse_tcp_target(std::string_view url);

// The reasons of a failed unsigned 16-bit decimal parse ("+" allowed first).
Result<uint16_t> parse_port_number(std::string_view text);

struct TcpProbeTuning {
  int attempts = 5;
  std::chrono::milliseconds pause{20};
  std::chrono::milliseconds timeout{3000};  // each connect
};

Result<EndpointLatencyResult> measure_tcp_connect_latency(const std::string& url, const TcpProbeTuning& tuning = {},
                                                          Clock& clock = real_clock());

}  // namespace brolt
