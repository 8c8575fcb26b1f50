// The outage detector: every cycle it reads recent local traffic and probes
// three public endpoints, tells congestion, health and outages apart, waits
// for an outage to persist, then reports it (and retracts a report that
// proved local).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/outage_reports.h"

namespace brolt {

struct PendingOutage {
  std::string issue_type;
  MonoTime started_at;
};

struct RecentReport {
  std::optional<std::string> report_id;
  MonoTime submitted_at;
};

struct OutageDetectorState {
  std::optional<PendingOutage> pending;
  std::optional<RecentReport> last_report;
};

struct OutageHealthy {
  uint64_t healthy_count;
  uint64_t total_probes;
};
struct OutageLocalCongestion {
  std::string top_process;
  uint64_t process_bytes;
  uint64_t total_local_bytes;
  uint64_t problematic_probes;
};
struct OutageDetected {
  std::string issue_type;
  uint64_t problematic_probes;
  uint64_t total_probes;
  uint64_t total_local_bytes;
};
using OutageState = std::variant<OutageHealthy, OutageLocalCongestion, OutageDetected>;

// Healthy { healthy_count: 2, total_probes: 3 } and the like.
std::string describe_outage_state(const OutageState& state);

// One probe: the milliseconds to the response head, or an error.
using ProbeResult = Result<uint64_t>;

// Nothing when fewer than min_bad_probes are problematic.
std::optional<std::string> classify_outage(const std::vector<ProbeResult>& probes, const OutageSettings& settings);

struct OutageCycleEnv {
  OutageReportEnv report;
  std::vector<std::string> probe_urls;  // in probing order
  std::function<ProbeResult(const std::string& url, std::chrono::milliseconds timeout)> probe;
  std::function<std::string()> device_id;
  std::function<ReportPlace()> report_place;
  // Bytes per process not yet flushed to usage_events; nothing when the map cannot be read.
  std::function<std::optional<std::map<std::string, uint64_t>>()> unflushed_bytes;
};

// The reachability probes: $BROLT_OUTAGE_PROBE_URLS (comma-separated), else
// the two public resolvers' addresses and the web host.
std::vector<std::string> outage_probe_urls();

class NetInfo;
class UsageDeltaMap;
// The service's own: the network inspection, the backend, the device id, the
// report location and the unflushed deltas (none for a one-off check).
OutageCycleEnv system_outage_env(Clock& clock, NetInfo& net, UsageDeltaMap* deltas);

// Per-process bytes of the rows recorded at or after ?1. The unary plus keeps
// SQLite from walking the whole table in name order through the
// process_name index; the range on recorded_at then comes from its index.
inline constexpr const char* kRecentTrafficSql =
    "SELECT process_name, SUM(bytes_sent + bytes_received) FROM usage_events "
    "WHERE recorded_at >= ?1 GROUP BY +process_name";

OutageState run_outage_cycle(Db& db, OutageDetectorState& state, const OutageSettings& settings, OutageCycleEnv& env);

}  // namespace brolt
