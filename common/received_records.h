// Records the program receives from outside its own code (command arguments,
// the geolocation answer, the hand-off body, the optimizer's restore point),
// read with the strict rules of common/strict_json.h, and their writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/geo_connection.h"
#include "common/json_writer.h"
#include "common/result.h"

namespace brolt {

struct BenchmarkResult {
  double download_mbps = 0;
  double upload_mbps = 0;
  std::uint64_t ping_ms = 0;
  std::uint64_t jitter_ms = 0;
  std::string status;
  bool is_vpn = false;
  std::optional<std::string> vpn_warning;
  std::optional<std::string> connection_medium;
  std::optional<double> link_speed_mbps;
  bool wifi_bottleneck_detected = false;
  // The run's row went into the history; not read from the pages.
  bool stored = false;
  bool operator==(const BenchmarkResult&) const = default;
};

struct TestModeOverrides {
  bool enabled = false;
  std::optional<std::uint32_t> mock_adapter_if_type;
  std::optional<std::uint64_t> mock_adapter_link_speed_bps;
  std::optional<std::string> mock_geo_json;
  std::optional<double> raw_lat;
  std::optional<double> raw_lon;
  std::optional<double> raw_accuracy_m;
  std::optional<std::string> mock_quota_fixture;
  std::optional<std::uint16_t> mock_server_port;
  bool operator==(const TestModeOverrides&) const = default;
};

struct HandoffPayload {
  std::string url;
  std::optional<std::string> filename;
  std::optional<std::string> target_dir;
  std::optional<std::size_t> connections;
  std::optional<std::uint64_t> known_size;
  std::optional<std::string> referrer;
  bool operator==(const HandoffPayload&) const = default;
};

struct NetworkOptimizerSnapshot {
  std::string timestamp;
  std::string applied_preset;
  std::optional<std::string> adapter_name;
  std::vector<std::string> dns_servers;
  bool is_dhcp = false;
  bool metered_connection = false;
  bool delivery_optimization_p2p = false;
  std::string tcp_autotuning;
  std::optional<bool> eee_enabled;
  std::optional<std::string> congestion_provider;
  std::optional<bool> rss_enabled;
  std::optional<bool> ecn_enabled;
  std::optional<std::uint32_t> mtu;
  bool operator==(const NetworkOptimizerSnapshot&) const = default;
};

// From a parsed argument value (object or array form); no positions.
Result<GeoConnectionInfo> read_geo_connection_info(const nlohmann::json& value);
Result<BenchmarkResult> read_benchmark_result(const nlohmann::json& value);
Result<TestModeOverrides> read_test_mode_overrides(const nlohmann::json& value);

// From whole texts; errors end with " at line L column C".
Result<GeoConnectionInfo> read_geo_connection_info_text(std::string_view text);
Result<HandoffPayload> parse_handoff_payload(std::string_view text);
Result<NetworkOptimizerSnapshot> parse_optimizer_snapshot(std::string_view text);

// Compact writers, every key present in declaration order.
JsonText to_json(const BenchmarkResult& r);
JsonText to_json(const TestModeOverrides& r);
JsonText to_json(const NetworkOptimizerSnapshot& r);
// The content of the optimizer's restore-point file: two-space members,
// list items at four spaces, no final line break.
std::string to_pretty_json(const NetworkOptimizerSnapshot& r);

}  // namespace brolt
