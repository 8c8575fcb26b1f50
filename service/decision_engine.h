// The decision engine: holds operating-system feature updates back while the
// quota needs protecting and lets them through when they can no longer hurt,
// through the two pause values in the registry. Also sends the quota summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/loop_usage_sums.h"
#include "common/sqlite.h"
#include "platform/registry.h"
#include "platform/update_pause.h"

namespace date {
class time_zone;
}

namespace brolt {

// Everything one verdict depends on.
struct DecisionInput {
  bool delay_enabled = true;
  bool unlimited = false;
  uint64_t quota_bytes = 0;
  uint64_t used_bytes = 0;
  double elapsed_days = 0;
  double remaining_days = 0;
  double cycle_days = 0;
  WallTime cycle_start{};
  WallTime next_reset{};
  const date::time_zone* zone = nullptr;     // the cycle's; the machine's when not given
  std::optional<std::chrono::sys_days> eol;  // the release's end-of-support date
  WallTime now{};
};

enum class PauseAction { Clear, Write };

struct Verdict {
  std::vector<std::string> messages;  // every line of the audit, in order
  PauseAction action = PauseAction::Clear;
  WallTime pause_end{};  // when writing
};

Verdict decide_update_pause(const DecisionInput& in);

// "0 B", "1.50 KB", "140.00 GB": unit chosen by exact integer comparison.
std::string format_bytes(uint64_t bytes);

// The quota summary sent at most every six hours.
struct QuotaTelemetryInput {
  uint64_t quota_bytes = 0;
  uint64_t used_bytes = 0;
  double elapsed_days = 0;
  double remaining_days = 0;
  bool within_headroom = true;
  std::string medium;
  std::string isp;
  std::optional<std::string> district;
};
std::string build_quota_telemetry_body(const QuotaTelemetryInput& in);

// The six-hour gate: true (and the time taken) when no attempt was made in
// the last 21600 whole seconds.
class TelemetryThrottle {
 public:
  explicit TelemetryThrottle(int64_t period_secs) : period_(period_secs) {}
  bool try_take(MonoTime now);

 private:
  std::mutex mu_;
  std::optional<MonoTime> last_;
  int64_t period_;
};

TelemetryThrottle& process_quota_telemetry_throttle();

struct DecisionEnv {
  Clock& clock;
  Registry& registry;
  // The installed release's end-of-support date, or none.
  std::function<std::optional<std::chrono::sys_days>()> eol_date;
  std::function<std::string()> connection_medium;
  TelemetryThrottle* throttle = &process_quota_telemetry_throttle();
  // The loop's running sums of usage_events; null: one sum over the table.
  LoopUsageSums* usage_sums = nullptr;
};

class NetInfo;
// The service's own: the end-of-life check over `db`, the medium of the
// internet interface.
DecisionEnv system_decision_env(Clock& clock, Registry& registry, Db& db, NetInfo& net);

// One audit. The error text is what the caller logs after its own prefix.
Status run_decision_engine(Db& db, const DecisionEnv& env);

}  // namespace brolt
