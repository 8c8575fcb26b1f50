#include "service/service_config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/billing_cycle.h"
#include "common/config_file.h"
#include "common/files.h"
#include "common/json_util.h"
#include "common/paths.h"
#include "common/safe_folder.h"
#include "common/service_log.h"
#include "common/text.h"
#include "platform/folder_rights.h"

namespace brolt {
namespace {

using ojson = nlohmann::ordered_json;

// How long a failed read waits before the one re-read: long enough for a
// writer caught between truncate and write to finish.
constexpr auto kRereadPause = std::chrono::milliseconds(75);

// One of the plan record's keys (the key table's first ones).
bool is_record_key(std::string_view k) {
  for (std::size_t i = 0; i < kServiceRecordKeys; ++i)
    if (kConfigKeys[i].name == k) return true;
  return false;
}

bool has_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

struct ParsedObject {
  ojson doc;
  std::set<std::string> duplicated;  // record keys given more than once
};

// One JSON object, nothing after it but whitespace. The library lets the last
// of two equal keys win, so repeats of the record's keys are noted here.
Result<ParsedObject> parse_object(std::string_view text) {
  if (!json_depth_within(text)) return fail(fmt::format("nested deeper than {} levels", kJsonMaxDepth));
  ParsedObject p;
  std::set<std::string> seen;
  auto cb = [&](int depth, ojson::parse_event_t ev, ojson& parsed) {
    if (ev == ojson::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (is_record_key(k) && !seen.insert(k).second) p.duplicated.insert(k);
    }
    return true;
  };
  try {
    p.doc = ojson::parse(text.begin(), text.end(), cb, true, false);
  } catch (const ojson::exception& e) { return fail(e.what()); }
  if (!p.doc.is_object()) return fail("expected a JSON object");
  return p;
}

template <class Json>
std::optional<uint64_t> as_unsigned(const Json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.template get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    int64_t n = v.template get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// Applies one record key's value; false when it does not have the accepted form.
template <class Json>
bool apply_key(BroltConfig& cfg, ConfigKey key, const Json& v) {
  constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
  switch (key) {
    case ConfigKey::QuotaBytes: {
      auto n = as_unsigned(v, std::numeric_limits<uint64_t>::max());
      if (!n) return false;
      cfg.quota_bytes = *n;
      return true;
    }
    case ConfigKey::ResetDay: {
      auto n = as_unsigned(v, u32max);
      if (!n) return false;
      cfg.reset_day = static_cast<uint32_t>(*n);
      return true;
    }
    case ConfigKey::BroadbandMode:
      if (v.is_null())
        cfg.broadband_mode.reset();
      else if (v.is_string())
        cfg.broadband_mode = v.template get<std::string>();
      else
        return false;
      return true;
    case ConfigKey::SmartResetDay: {
      if (v.is_null()) {
        cfg.smart_reset_day.reset();
        return true;
      }
      auto n = as_unsigned(v, u32max);
      if (!n) return false;
      cfg.smart_reset_day = static_cast<uint32_t>(*n);
      return true;
    }
    case ConfigKey::WindowsUpdateDelayEnabled:
      if (v.is_null())
        cfg.windows_update_delay_enabled.reset();
      else if (v.is_boolean())
        cfg.windows_update_delay_enabled = v.template get<bool>();
      else
        return false;
      return true;
    case ConfigKey::TelemetryOptIn:
      if (!v.is_boolean()) return false;
      cfg.telemetry_opt_in = v.template get<bool>();
      return true;
    default: return true;  // not one of the record's keys
  }
}

// What a broken record key is repaired to: the default file's value, except
// consent, which a value that cannot be read never gives.
ojson default_value(ConfigKey key) {
  const BroltConfig d = default_service_config();
  switch (key) {
    case ConfigKey::QuotaBytes: return d.quota_bytes;
    case ConfigKey::ResetDay: return d.reset_day;
    case ConfigKey::WindowsUpdateDelayEnabled: return true;
    case ConfigKey::TelemetryOptIn: return config_key(ConfigKey::TelemetryOptIn).unreadable.value_or(0) != 0;
    default: return nullptr;
  }
}

// The file's own object with only its broken record keys set to their
// defaults; nothing when it is not a JSON object (then it is left alone).
std::optional<std::string> repaired_text(std::string_view text) {
  if (has_bom(text)) text.remove_prefix(3);
  if (!valid_utf8(text)) return std::nullopt;
  auto parsed = parse_object(text);
  if (!parsed) return std::nullopt;
  ojson& doc = parsed->doc;
  for (std::size_t i = 0; i < kServiceRecordKeys; ++i) {
    const ConfigKeyInfo& key = kConfigKeys[i];
    auto it = doc.find(std::string(key.name));
    if (it == doc.end()) continue;
    BroltConfig scratch;
    if (parsed->duplicated.contains(std::string(key.name)) || !apply_key(scratch, key.id, *it))
      *it = default_value(key.id);
  }
  return doc.dump(2);
}

using ReadState = ConfigFileRead::State;

// Why the text is not the record, in words for the log.
std::string unusable_reason(std::string_view text) {
  auto cfg = parse_service_config(text);
  return cfg ? std::string("it reads") : cfg.error();
}

}  // namespace

BroltConfig default_service_config() {
  BroltConfig c;
  c.windows_update_delay_enabled = true;
  return c;
}

std::string default_service_config_text() {
  return "{\n"
         "  \"quota_bytes\": 150323855360,\n"
         "  \"reset_day\": 1,\n"
         "  \"broadband_mode\": null,\n"
         "  \"smart_reset_day\": null,\n"
         "  \"windows_update_delay_enabled\": true,\n"
         "  \"telemetry_opt_in\": true\n"
         "}";
}

Result<BroltConfig> parse_service_config(std::string_view text) {
  ConfigSettings read = config_settings_from_text(text);
  if (!read.usable()) return fail(read.why);
  BroltConfig cfg;
  for (std::size_t i = 0; i < kServiceRecordKeys; ++i) {
    const ConfigKeyInfo& key = kConfigKeys[i];
    if (read.repeated.contains(std::string(key.name))) return fail(fmt::format("duplicate field `{}`", key.name));
    const nlohmann::json* v = read.find(key.id);
    if (v && !apply_key(cfg, key.id, *v)) return fail(fmt::format("invalid `{}`", key.name));
  }
  cfg.entered = {read.count(ConfigKey::StartingUsedBytes).value_or(0), read.unix_time(ConfigKey::StartingUsedAt)};
  return cfg;
}

uint32_t billing_cycle_day(const BroltConfig& cfg) {
  return cycle_day_for(cfg.broadband_mode, cfg.smart_reset_day, cfg.reset_day);
}

Result<CycleUsage> plan_cycle_usage(Db& db, const BroltConfig& cfg, Clock& clock, LoopUsageSums* sums,
                                    const date::time_zone* zone) {
  return cycle_usage_bytes(db, cfg.quota_bytes, billing_cycle_day(cfg), clock, zone, sums, cfg.entered);
}

ServiceConfigMemory& service_config_memory() {
  static ServiceConfigMemory memory;
  return memory;
}

bool remembered_telemetry_opt_in(ServiceConfigMemory& memory) {
  std::lock_guard lock(memory.mu);
  return memory.last_good ? memory.last_good->telemetry_opt_in : false;
}

namespace {

BroltConfig remember(ServiceConfigMemory& memory, const BroltConfig& cfg) {
  std::lock_guard lock(memory.mu);
  memory.last_good = cfg;
  memory.unusable.reset();
  return cfg;
}

// The settings to go on with while config.json cannot be used: the last good
// ones, else the defaults with telemetry off. Logs once per version of the file.
BroltConfig keep_settings(ServiceConfigMemory& memory, const FileStamp& stamp, const std::string& reason) {
  std::lock_guard lock(memory.mu);
  const bool logged = memory.unusable && *memory.unusable == stamp && stamp.present;
  memory.unusable = stamp;
  if (!logged) {
    append_service_log(fmt::format(
        "[Settings] config.json cannot be used ({}); it is left as it is, and {} until it changes.", reason,
        memory.last_good ? "the last good settings stay in use" : "the default settings are used with telemetry off"));
  }
  if (memory.last_good) return *memory.last_good;
  BroltConfig cfg = default_service_config();
  cfg.telemetry_opt_in = false;
  return cfg;
}

}  // namespace

BroltConfig load_service_config(const ConfigLoadEnv& env) {
  ServiceConfigMemory& memory = env.memory;
  const fs::path path = config_path();
  for (int round = 0;; ++round) {
    {
      // A file already found unusable is not read again until it changes.
      std::unique_lock lock(memory.mu);
      if (memory.unusable && memory.unusable->present && *memory.unusable == file_stamp(path)) {
        FileStamp same = *memory.unusable;
        lock.unlock();
        return keep_settings(memory, same, "");
      }
    }
    ConfigFileRead got = read_config_file();
    if (got.state == ReadState::Text)
      if (auto cfg = parse_service_config(got.text)) return remember(memory, *cfg);

    // An empty or cut-off file may be a writer caught mid-write: look again.
    if (got.state == ReadState::Text) {
      env.clock.sleep(kRereadPause);
      got = read_config_file();
      if (got.state == ReadState::Text)
        if (auto cfg = parse_service_config(got.text)) return remember(memory, *cfg);
    }
    if (got.state == ReadState::Refused) return keep_settings(memory, got.stamp, got.text);

    (void)open_safe_folder(path.parent_path(), /*make_missing=*/true);
    if (got.state == ReadState::Missing) {
      // First start: the default file, created only if nobody else made one.
      if (auto st = write_file_new(path, default_service_config_text(), 0664); !st) {
        ConfigFileRead again = read_config_file();
        if (again.state == ReadState::Text)
          if (auto cfg = parse_service_config(again.text)) return remember(memory, *cfg);
      }
      if (env.grant_users_modify) env.grant_users_modify();
      return remember(memory, default_service_config());
    }

    // Text that is a JSON object with a wrong-typed or repeated record key is
    // repaired key by key; anything else is left for its writer to finish or
    // fix.
    auto replacement = repaired_text(got.text);
    if (!replacement) return keep_settings(memory, got.stamp, unusable_reason(got.text));
    // A desktop that saved meanwhile must not be overwritten by our repair of
    // the file it replaced: read what it wrote instead.
    if ((!got.stamp.present || !(file_stamp(path) == got.stamp)) && round < 2) continue;
    fs::path bak = path;
    bak += ".bak";
    (void)write_file_atomic(bak, got.text, 0660);
    // The desktop's users edit it too, hence group-writable.
    (void)write_file_atomic(path, *replacement, 0664);
    if (env.grant_users_modify) env.grant_users_modify();
    auto cfg = parse_service_config(*replacement);
    return remember(memory, cfg ? *cfg : default_service_config());
  }
}

BroltConfig load_service_config() {
  return load_service_config(ConfigLoadEnv{real_clock(), [] { grant_data_dir_users_modify(); }});
}

}  // namespace brolt
