// The six plan settings the service reads from the shared config.json as one
// record. The desktop owns the file; the service only repairs it when it cannot
// be read, and never drops the desktop's other keys when it does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace brolt {

struct BroltConfig {
  uint64_t quota_bytes = 150323855360ULL;  // 140 GiB
  uint32_t reset_day = 1;
  std::optional<std::string> broadband_mode;
  std::optional<uint32_t> smart_reset_day;
  std::optional<bool> windows_update_delay_enabled;  // none counts as on
  bool telemetry_opt_in = true;

  bool operator==(const BroltConfig&) const = default;
};

// What the service writes when it has no usable file.
BroltConfig default_service_config();
// The exact bytes of the default file: indented, no final line feed.
std::string default_service_config_text();

// Strict reading of the record from the file's text. The error says why.
Result<BroltConfig> parse_service_config(std::string_view text);

// The day of the month the billing cycle renews on for these settings.
uint32_t billing_cycle_day(const BroltConfig& cfg);

struct ConfigLoadEnv {
  Clock& clock;
  std::function<void()> grant_users_modify;
};

// Never fails; writes nothing when the file reads as the record. A file that
// is missing gets the default file. One that cannot be read is read once more
// after a short pause (the desktop may be mid-write); if it still cannot, it is
// kept as config.json.bak and replaced, through a temporary file, by its own
// valid keys plus defaults for the broken ones (or by the default file when it
// is not a JSON object). Each replacement is followed by the folder grant.
BroltConfig load_service_config(const ConfigLoadEnv& env);
BroltConfig load_service_config();

}  // namespace brolt
