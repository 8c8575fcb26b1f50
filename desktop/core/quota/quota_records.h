// The records the quota tab and the update delayer answer, and their JSON writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_writer.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt {

// Filled by read_update_delayer_status, which rounds both numbers to a tenth. The stage is a fixed
// key such as "mid_cycle_paused"; the message is the sentence for the user.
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
  // Set from the unrounded projection: true below 90 % of the quota, and also when there is no
  // quota.
  bool has_headroom = false;
  bool pause_active = false;
  // Empty when no pause is active; pause_active is derived from it, so the two agree.
  std::optional<std::string> pause_end_time;
  bool service_running = false;
  std::optional<std::string> broadband_mode;
  Config config;
  bool windows_update_delay_enabled = false;
  std::string windows_update_stage;
  std::string windows_update_message;
};

JsonText to_json(const DelayerStatus& r);
JsonText to_json(const QuotaAndPauseStatus& r);

}  // namespace brolt
