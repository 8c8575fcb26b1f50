// The records commands answer, and their compact JSON writers: keys in the
// order below, every key present, null for an absent value, floats in
// shortest form with ".0" on whole values and null when not finite.
// Config is in settings_file.h; BenchmarkResult and the optimizer snapshot in
// common/received_records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "desktop/core/settings_file.h"

namespace brolt {

// The total is a member of its own, and nothing here keeps it equal to sent plus received: code
// that fills the record must set all three.
struct ProcessUsage {
  std::string process_name;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t total_bytes = 0;
  double percentage_of_today = 0;
};

// Only today is split into sent and received; the longer spans carry one total each. The spans are
// independent numbers, so changing one does not update another.
struct UsageTotals {
  std::uint64_t today_bytes = 0;
  std::uint64_t today_sent = 0;
  std::uint64_t today_received = 0;
  std::uint64_t weekly_bytes = 0;
  std::uint64_t monthly_30d_bytes = 0;
  std::uint64_t yearly_bytes = 0;
  std::uint64_t cycle_bytes = 0;
  std::uint64_t lifetime_bytes = 0;
  std::vector<ProcessUsage> top_processes;
};

// Ping and jitter are whole milliseconds, so a fraction cannot be carried. The formatted time is
// not derived from recorded_at here; whoever fills the record sets both from the same moment.
struct PingSample {
  std::int64_t id = 0;
  std::uint64_t ping_ms = 0;
  std::uint64_t jitter_ms = 0;
  std::int64_t recorded_at = 0;
  std::string formatted_time;
  bool is_vpn = false;
};

struct SpeedTestRecord {
  std::int64_t id = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
  std::uint64_t ping_ms = 0;
  std::uint64_t jitter_ms = 0;
  std::string throttle_status;
  std::int64_t recorded_at = 0;
  std::string formatted_date;
  // Empty means no source is given, which JSON shows as null, unlike an empty string.
  std::optional<std::string> source;
};

// Dates in this form sort as plain text in calendar order: 2025-02-09 comes before 2025-10-01.
struct DailyUsage {
  std::string date;  // YYYY-MM-DD
  std::uint64_t bytes_used = 0;
};

// Each part can be missing on its own, so a reader must not take a known city as proof of a known
// district.
struct ConnectionMeta {
  std::optional<std::string> district;
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> country;
};

struct DeviceIdentity {
  std::string device_id;
  std::string device_name;
};

// Plain numbers and flags with zero and false as defaults: a signal nobody filled in looks the
// same as one measured as zero.
struct BetaSignals {
  std::int64_t usage_events_count = 0;
  std::int64_t speed_test_results_count = 0;
  std::int64_t data_savings_count = 0;
  std::int64_t quota_alert_count = 0;
  bool autostart_active = false;
  bool vpn_detected = false;
  double telemetry_span_hours = 0;
  double ping_samples_span_hours = 0;
  std::int64_t ping_samples_count = 0;
  bool metered_mode_active = false;
  bool speed_report_generated = false;
  bool log_shipping_active = false;
};

struct OutageNotification {
  std::int64_t id = 0;
  std::string device_id;
  std::optional<std::string> isp;
  std::optional<std::string> city;
  std::optional<std::string> district;
  std::string issue_type;
  std::int64_t reported_at = 0;
  std::string formatted_time;
  std::string response_status;
  bool dismissed = false;
  std::string message;
};

struct OutageDetectorStatus {
  std::string device_id;
  // Held by value, so the status owns its copy; empty means there is no notification to show.
  std::optional<OutageNotification> active_notification;
};

// Zero is also the default of the four timings, so an empty sample list is what tells an unfilled
// result from a measured 0 ms.
struct DnsLatencyResult {
  std::uint64_t latency_ms = 0;
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t jitter_ms = 0;
  bool dnssec = false;
  std::vector<std::uint64_t> samples;
};

// The central figure is called median_ms here and latency_ms in DnsLatencyResult, so code reading
// one form cannot read the other unchanged.
struct EndpointLatencyResult {
  std::uint64_t median_ms = 0;
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
  std::uint64_t jitter_ms = 0;
  std::vector<std::uint64_t> samples;
};

struct AdapterDetails {
  std::string medium;
  // Optional, so that an unknown speed need not pass for a speed of 0.
  std::optional<double> link_speed_mbps;
};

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
  // A whole, unsigned percentage: it can hold neither a fraction nor a negative value.
  std::uint32_t realization_pct = 0;
  std::uint32_t advertised_speed_mbps = 0;
};

struct ShieldStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> active_profile;
  std::optional<std::string> active_profile_name;
  // Unset and 0 differ: an uptime of 0 seconds is a number, an unset one is null. The same goes
  // for last_auto_heal_at.
  std::optional<std::uint64_t> uptime_seconds;
  bool watchdog_enabled = false;
  std::uint32_t auto_heals_count = 0;
  std::optional<std::uint64_t> last_auto_heal_at;
  std::optional<std::string> isp_detected;
  std::optional<std::string> country_detected;
  std::optional<std::string> error;
};

// Latency, error and status code are each optional, and the type does not tie them to reachable.
// Test each one before use.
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
  // Not optional, so an average over no reachable probes has no null to show; read it together
  // with reachable_count.
  std::uint64_t avg_latency_ms = 0;
  std::string status;
  std::vector<ProbeResult> probes;
};

// The best profile's id and name are plain strings, so the lack of one could only show as empty
// text, not as null.
struct AutotuneResult {
  std::string best_profile_id;
  std::string best_profile_name;
  std::vector<ProfileScore> candidate_scores;
  ShieldStatus active_status;
};

struct ServiceStatus {
  bool is_installed = false;
  bool is_running = false;
  std::string status_text;
};

struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  // A flag of its own: the type does not compare the two versions, so the code filling it must
  // decide.
  bool has_update = false;
  std::optional<std::string> release_notes;
  std::optional<std::string> pub_date;
};

struct TimeFormatInfo {
  bool uses_12_hour = false;
  std::string format_string;
};

struct DelayerStatus {
  bool enabled = false;
  bool pause_active = false;
  std::string stage;
  std::string message;
  double remaining_gb = 0;
  double days_remaining = 0;
};

struct QuotaAndPauseStatus {
  std::uint64_t monthly_quota_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::uint64_t projected_bytes = 0;
  double projected_percentage = 0;
  double current_used_percentage = 0;
  double days_elapsed = 0;
  double days_remaining = 0;
  double total_cycle_days = 0;
  std::string cycle_start;  // "%b %d, %Y"
  std::string next_reset;
  bool has_headroom = false;
  bool pause_active = false;
  std::optional<std::string> pause_end_time;
  bool service_running = false;
  std::optional<std::string> broadband_mode;
  // Held by value, which needs the complete Config type; a forward declaration in place of the
  // settings header would not compile.
  Config config;
  bool windows_update_delay_enabled = false;
  std::string windows_update_stage;
  std::string windows_update_message;
};

// One overload for each record type. The two templates at the end find the matching one through
// the argument's namespace, so a new record needs only its own overload here to work in lists and
// as an optional answer.
JsonText to_json(const ProcessUsage& r);
JsonText to_json(const UsageTotals& r);
JsonText to_json(const PingSample& r);
JsonText to_json(const SpeedTestRecord& r);
JsonText to_json(const DailyUsage& r);
JsonText to_json(const ConnectionMeta& r);
JsonText to_json(const DeviceIdentity& r);
JsonText to_json(const BetaSignals& r);
JsonText to_json(const OutageNotification& r);
JsonText to_json(const OutageDetectorStatus& r);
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
JsonText to_json(const ServiceStatus& r);
JsonText to_json(const UpdateInfo& r);
JsonText to_json(const TimeFormatInfo& r);
JsonText to_json(const DelayerStatus& r);
JsonText to_json(const QuotaAndPauseStatus& r);

// A list answer: a JSON array of the records' forms.
template <class T>
JsonText to_json(const std::vector<T>& items) {
  JsonWriter w;
  w.begin_array();
  // Each item is already finished JSON and goes in raw; written as a string it would be quoted and
  // escaped. The items keep the vector's order, and an empty vector gives [].
  for (const auto& item : items) w.raw(to_json(item).text);
  w.end_array();
  return w.take();
}

// An optional answer: the record or null.
template <class T>
JsonText to_json(const std::optional<T>& item) {
  // The test must come first, since dereferencing an empty optional is undefined behaviour.
  return item ? to_json(*item) : JsonText::null();
}

}  // namespace brolt
