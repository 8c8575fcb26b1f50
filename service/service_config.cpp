#include "service/service_config.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
#include "common/service_log.h"
#include "common/text.h"
#include "platform/folder_rights.h"

namespace brolt {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> kKeys = {
    "quota_bytes",     "reset_day", "broadband_mode", "smart_reset_day", "windows_update_delay_enabled",
    "telemetry_opt_in"};

// How long a failed read waits before the one re-read: long enough for a
// writer caught between truncate and write to finish.
constexpr auto kRereadPause = std::chrono::milliseconds(75);

bool is_record_key(std::string_view k) {
  for (auto key : kKeys)
    if (key == k) return true;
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

std::optional<uint64_t> as_unsigned(const ojson& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= max) return n;
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

// Applies one record key's value; false when it does not have the accepted form.
bool apply_key(BroltConfig& cfg, std::string_view key, const ojson& v) {
  constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
  if (key == "quota_bytes") {
    auto n = as_unsigned(v, std::numeric_limits<uint64_t>::max());
    if (!n) return false;
    cfg.quota_bytes = *n;
  } else if (key == "reset_day") {
    auto n = as_unsigned(v, u32max);
    if (!n) return false;
    cfg.reset_day = static_cast<uint32_t>(*n);
  } else if (key == "broadband_mode") {
    if (v.is_null())
      cfg.broadband_mode.reset();
    else if (v.is_string())
      cfg.broadband_mode = v.get<std::string>();
    else
      return false;
  } else if (key == "smart_reset_day") {
    if (v.is_null()) {
      cfg.smart_reset_day.reset();
    } else {
      auto n = as_unsigned(v, u32max);
      if (!n) return false;
      cfg.smart_reset_day = static_cast<uint32_t>(*n);
    }
  } else if (key == "windows_update_delay_enabled") {
    if (v.is_null())
      cfg.windows_update_delay_enabled.reset();
    else if (v.is_boolean())
      cfg.windows_update_delay_enabled = v.get<bool>();
    else
      return false;
  } else if (key == "telemetry_opt_in") {
    if (!v.is_boolean()) return false;
    cfg.telemetry_opt_in = v.get<bool>();
  }
  return true;
}

ojson default_value(std::string_view key) {
  const BroltConfig d = default_service_config();
  if (key == "quota_bytes") return d.quota_bytes;
  if (key == "reset_day") return d.reset_day;
  if (key == "windows_update_delay_enabled") return true;
  if (key == "telemetry_opt_in") return d.telemetry_opt_in;
  return nullptr;
}

// The file's own object with only its broken record keys set to their
// defaults; nothing when it is not a JSON object (then it is left alone).
std::optional<std::string> repaired_text(std::string_view text) {
  if (has_bom(text)) text.remove_prefix(3);
  if (!valid_utf8(text)) return std::nullopt;
  auto parsed = parse_object(text);
  if (!parsed) return std::nullopt;
  ojson& doc = parsed->doc;
  for (auto key : kKeys) {
    auto it = doc.find(std::string(key));
    if (it == doc.end()) continue;
    BroltConfig scratch;
    if (parsed->duplicated.contains(std::string(key)) || !apply_key(scratch, key, *it)) *it = default_value(key);
  }
  return doc.dump(2);
}

using ReadState = ConfigFileRead::State;

// Why the text is not the record, in words for the log.
std::string unusable_reason(std::string_view text) {
  if (text.empty()) return "it is empty";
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
  if (has_bom(text)) return fail("byte-order mark");
  if (!valid_utf8(text)) return fail("not UTF-8");
  auto parsed = parse_object(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->duplicated.empty()) return fail(fmt::format("duplicate field `{}`", *parsed->duplicated.begin()));
  BroltConfig cfg;
  for (auto key : kKeys) {
    auto it = parsed->doc.find(std::string(key));
    if (it != parsed->doc.end() && !apply_key(cfg, key, *it)) return fail(fmt::format("invalid `{}`", key));
  }
  return cfg;
}

uint32_t billing_cycle_day(const BroltConfig& cfg) {
  return cycle_day_for(cfg.broadband_mode, cfg.smart_reset_day, cfg.reset_day);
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

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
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
