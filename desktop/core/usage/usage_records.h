// The JSON writers of the records the usage commands answer; the records are
// declared beside the modules that compute them.
#pragma once

#include "common/json_writer.h"
#include "desktop/core/usage/beta_signals.h"
#include "desktop/core/usage/outage_notices.h"
#include "desktop/core/usage/usage_histories.h"
#include "desktop/core/usage/usage_totals.h"

namespace brolt {

JsonText to_json(const ProcessUsage& r);
JsonText to_json(const UsageTotals& r);
JsonText to_json(const PingSample& r);
JsonText to_json(const SpeedTestRecord& r);
JsonText to_json(const DailyUsage& r);
JsonText to_json(const BetaSignals& r);
JsonText to_json(const OutageNotification& r);
JsonText to_json(const OutageDetectorStatus& r);

}  // namespace brolt
