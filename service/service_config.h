// The six plan settings the service reads from the shared config.json as one
// record. The desktop owns the file; the service writes it only when it is
// missing or holds a wrong-typed record key, and never drops the desktop's
// other keys.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/config_file.h"
#include "common/files.h"
#include "common/result.h"

namespace brolt {

// Each field starts at the key table's value for an absent key.
struct BroltConfig {
  uint64_t quota_bytes = config_key(ConfigKey::QuotaBytes).service_absent.value_or(0);
  uint32_t reset_day = static_cast<uint32_t>(config_key(ConfigKey::ResetDay).service_absent.value_or(0));
  std::optional<std::string> broadband_mode;
  std::optional<uint32_t> smart_reset_day;
  std::optional<bool> windows_update_delay_enabled;  // none counts as on
  bool telemetry_opt_in = config_key(ConfigKey::TelemetryOptIn).service_absent.value_or(0) != 0;
  // Not of the record: the usage entered with the plan and when, read
  // leniently (a wrong type counts as none) and never repaired.
  EnteredUsage entered;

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

// The current cycle's usage and projection by these settings, the entered
// usage counted by cycle_count (cycle_usage_bytes).
Result<CycleUsage> plan_cycle_usage(Db& db, const BroltConfig& cfg, Clock& clock, LoopUsageSums* sums = nullptr,
                                    const date::time_zone* zone = nullptr);

// What the service keeps between reads: the last settings that read, and the
// version of config.json already found unusable (and logged).
struct ServiceConfigMemory {
  std::mutex mu;
  std::optional<BroltConfig> last_good;
  std::optional<FileStamp> unusable;
};

// The process's own memory.
ServiceConfigMemory& service_config_memory();

// Telemetry consent while config.json cannot be used: the last good settings'
// choice, else off.
bool remembered_telemetry_opt_in(ServiceConfigMemory& memory = service_config_memory());

struct ConfigLoadEnv {
  Clock& clock;
  std::function<void()> grant_users_modify;
  ServiceConfigMemory& memory = service_config_memory();
};

// Never fails; writes nothing when the file reads as the record. A missing
// file gets the default file. A file that does not read is read once more
// after a short pause (the desktop may be mid-write). Then a JSON object with
// a wrong-typed or repeated record key is kept as config.json.bak and
// repaired key by key (every other key kept; consent that cannot be read
// becomes off), followed by the folder grant;
// anything else (a link, a FIFO, a huge file, cut or deeply nested text, not
// UTF-8) is left untouched: the last good settings stay in use, or at first
// start the defaults with telemetry off, with one log line per version of the
// file, until it changes.
BroltConfig load_service_config(const ConfigLoadEnv& env);
BroltConfig load_service_config();

}  // namespace brolt
