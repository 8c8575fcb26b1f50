// The 80 % and 90 % quota notifications, each shown once per billing cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/notifier.h"

namespace brolt {

struct QuotaAlertInput {
  int64_t cycle_start = 0;  // Unix seconds; the bookkeeping key
  double percent = 0;       // used / quota * 100, not rounded
  std::optional<std::string> broadband_mode;
  uint64_t quota_bytes = 0;
  uint64_t used_bytes = 0;  // the cycle's usage with the starting bytes
};

// "You have reached 85.0% of your monthly data quota (85.0 GB / 100.0 GB)."
std::string quota_alert_body(double percent, uint64_t used_bytes, uint64_t quota_bytes);

// Decides, records and shows an alert. Never fails; `notifier` may be null
// (no toast, the threshold still counts as notified). Overlapping calls in one
// process take turns, and the read-decide-write runs in one immediate
// transaction, so another process cannot slip in between either.
void check_quota_alerts(Notifier* notifier, const QuotaAlertInput& in);

}  // namespace brolt
