// The records the network commands answer (latency, DNS, metered connection,
// speed report, shield) and their JSON writers; the optimizer's own records are
// in optimizer_presets.h and optimizer_audit.h, the quota tab's in
// quota/quota_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt {

// A fresh record holds zeros and an empty sample list. Nothing ties the figures to the samples, so
// the code that fills the record must keep them in step.
struct DnsLatencyResult {
  std::uint64_t latency_ms = 0;
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t jitter_ms = 0;
  bool dnssec = false;
  std::vector<std::uint64_t> samples;
};

struct EndpointLatencyResult {
  std::uint64_t median_ms = 0;
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t jitter_ms = 0;
  std::vector<std::uint64_t> samples;
};

// An empty link_speed_mbps says that no speed is known, which a plain 0 could not tell from a
// reading.
struct AdapterDetails {
  std::string medium;
  std::optional<double> link_speed_mbps;
};

// is_dhcp starts out false, so code that fills this for leased servers has to set it.
struct SystemDnsInfo {
  std::optional<std::string> adapter_name;
  std::vector<std::string> current_dns;
  bool is_dhcp = false;
};

struct MeteredConnectionStatus {
  bool is_metered = false;
  std::optional<std::string> active_adapter_name;
  std::optional<std::string> active_profile_guid;
  std::optional<std::string> warning_message;
  std::string cost_type;
};

struct SpeedReportSummary {
  std::string file_path;
  std::uint64_t sample_count = 0;
  double avg_download_mbps = 0;
  double min_download_mbps = 0;
  double max_download_mbps = 0;
  std::uint32_t realization_pct = 0;
  std::uint32_t advertised_speed_mbps = 0;
};

struct ShieldStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> active_profile;
  std::optional<std::string> active_profile_name;
  std::optional<std::uint64_t> uptime_seconds;
  bool watchdog_enabled = false;
  std::uint32_t auto_heals_count = 0;
  std::optional<std::uint64_t> last_auto_heal_at;
  std::optional<std::string> isp_detected;
  std::optional<std::string> country_detected;
  std::optional<std::string> error;
};

// reachable, latency_ms and error are independent members. The type does not stop a reachable
// probe from having no latency, so test the optional before using it.
struct ProbeResult {
  std::string target;
  std::string service_name;
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  std::optional<std::uint16_t> status_code;
};

struct ProfileScore {
  std::string profile_id;
  std::string profile_name;
  std::uint64_t reachable_count = 0;
  std::uint64_t total_count = 0;
  std::uint64_t avg_latency_ms = 0;
  std::string status;
  std::vector<ProbeResult> probes;
};

// Holds the scores and the shield state by value, so the result does not depend on the objects it
// was built from. ShieldStatus has to be complete above this point.
struct AutotuneResult {
  std::string best_profile_id;
  std::string best_profile_name;
  std::vector<ProfileScore> candidate_scores;
  ShieldStatus active_status;
};

// A member added to a record reaches the JSON only when its overload gets a matching field call;
// the compiler does not notice one left out.
JsonText to_json(const DnsLatencyResult& r);
JsonText to_json(const EndpointLatencyResult& r);
JsonText to_json(const AdapterDetails& r);
JsonText to_json(const SystemDnsInfo& r);
JsonText to_json(const MeteredConnectionStatus& r);
JsonText to_json(const SpeedReportSummary& r);
JsonText to_json(const ShieldStatus& r);
JsonText to_json(const ProbeResult& r);
JsonText to_json(const ProfileScore& r);
JsonText to_json(const AutotuneResult& r);

}  // namespace brolt
