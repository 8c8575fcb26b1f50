// One record for the quota tab: the cycle's use against the plan and its
// projection, the update pause the service set, the service's state, the
// settings and the delayer's stage. Reading it also runs the 80 % and 90 %
// quota alerts, which is how they ever show.
#pragma once

#include <functional>

#include "common/clock.h"
#include "desktop/core/quota/quota_records.h"
#include "platform/notifier.h"
#include "platform/registry.h"

namespace date {
class time_zone;
}

namespace brolt {

struct QuotaPauseEnv {
  Registry& registry;
  Clock& clock;
  Notifier* notifier = nullptr;           // none: alerts are recorded but not shown
  std::function<bool()> service_running;  // the service-status query
  const date::time_zone* zone = nullptr;  // the machine's by default
};

Result<QuotaAndPauseStatus> read_quota_and_pause_status(const QuotaPauseEnv& env);

}  // namespace brolt
