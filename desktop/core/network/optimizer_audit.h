// The optimizer's audit: every setting the presets change, whether it is
// already where they would put it, and how many changes are available. It
// only reads and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "desktop/core/network/network_tools.h"

namespace brolt {

struct OptimizerAudit {
  std::optional<std::string> adapter_name;
  std::string adapter_type;
  std::optional<double> link_speed_mbps;
  bool is_link_bottlenecked = false;
  std::vector<std::string> current_dns;
  bool is_dhcp_dns = true;
  std::string dns_provider;
  bool metered_connection = false;
  bool delivery_optimization_p2p = true;
  std::string tcp_autotuning_level;
  bool is_autotuning_optimal = false;
  std::optional<bool> eee_enabled;
  std::optional<std::string> active_preset;
  bool has_restore_snapshot = false;
  std::optional<std::string> last_snapshot_time;
  std::string congestion_provider;
  bool is_congestion_optimal = false;
  bool rss_enabled = true;
  bool ecn_enabled = false;
  std::uint32_t current_mtu = 1500;
  std::uint32_t optimal_mtu = 1500;
  bool is_mtu_optimal = true;
  std::uint64_t optimizations_available_count = 0;
};

// Runs the probes in their fixed order, then reads the restore point.
OptimizerAudit build_optimizer_audit(NetworkTools& tools);

// The eight conditions that count as an available change.
std::uint64_t count_available_optimizations(const OptimizerAudit& audit);

JsonText to_json(const OptimizerAudit& audit);

}  // namespace brolt
