// The one reader of config.json for both programs, and the one list of its
// keys.
//
// The desktop owns the file and every account in the users group may write
// it, so it is opened as hostile input: no link, FIFO, file linked elsewhere
// that the group may not read (OtherNames::ReadShared) or file over the
// small-file cap (read_shared_file), and its text is parsed
// depth-limited. A file that exists but cannot be used (refused, empty, not
// UTF-8, not JSON, not an object) is told apart from a missing one: consent
// to telemetry is never read out of a file that cannot be used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/files.h"

namespace brolt {

// The raw read: what is at the path, without parsing it.
struct ConfigFileRead {
  enum class State { Missing, Refused, Text };
  State state = State::Missing;
  std::string text;  // the content, or why it was refused, for a log line
  FileStamp stamp;   // which file was read: none when a writer replaced it meanwhile
};

ConfigFileRead read_config_file();

// Every key either program reads or writes, in the table's order. The first
// six are the service's plan record, in the order of its default file.
enum class ConfigKey {
  QuotaBytes,
  ResetDay,
  BroadbandMode,
  SmartResetDay,
  WindowsUpdateDelayEnabled,
  TelemetryOptIn,
  QuotaSetupCompleted,
  StartingUsedBytes,
  StartingUsedAt,
  BetaConsentAcknowledgedAt,
  District,
  Isp,
  City,
  Country,
  CountryCode,
  UserId,
  TrustToken,
  AutostartInitialized,
  MeteredConnectionEnabled,
  MeteredModeOriginalState,
  ActiveOptimizerPreset,
  OptimizerChangedSettings,
};

enum class ConfigType {
  Flag,      // true or false
  Count,     // a non-negative integer that fits 64 bits unsigned (no sign, fraction or exponent)
  Text,      // a string
  Object,    // an object
  TextList,  // an array of strings
};

// A flag as 0 or 1, a count as its number; none: the key gives no value.
using ConfigDefault = std::optional<std::uint64_t>;

struct ConfigKeyInfo {
  ConfigKey id;
  std::string_view name;
  ConfigType type;
  // What a reader takes when the key is absent.
  ConfigDefault absent;
  // What a reader takes when the key holds another type, or when the file
  // exists but cannot be used and nothing is remembered of it.
  ConfigDefault unreadable;
  // One of the six keys the service reads as its plan record.
  bool service_record = false;
  // That record's value for an absent key, where the service plans with one
  // of its own (its default quota), or none where it keeps none.
  ConfigDefault service_absent;
};

inline constexpr std::uint64_t kServiceDefaultQuotaBytes = 150323855360ULL;  // 140 GiB

inline constexpr std::array kConfigKeys{
    ConfigKeyInfo{ConfigKey::QuotaBytes, "quota_bytes", ConfigType::Count, 0, 0, true, kServiceDefaultQuotaBytes},
    ConfigKeyInfo{ConfigKey::ResetDay, "reset_day", ConfigType::Count, 1, 1, true, 1},
    ConfigKeyInfo{ConfigKey::BroadbandMode, "broadband_mode", ConfigType::Text, {}, {}, true, {}},
    ConfigKeyInfo{ConfigKey::SmartResetDay, "smart_reset_day", ConfigType::Count, {}, {}, true, {}},
    // The service keeps none for an absent key and counts it as on.
    ConfigKeyInfo{
        ConfigKey::WindowsUpdateDelayEnabled, "windows_update_delay_enabled", ConfigType::Flag, 1, 1, true, {}},
    // Consent: yes when the user never chose; never yes from a value or a
    // file that cannot be read.
    ConfigKeyInfo{ConfigKey::TelemetryOptIn, "telemetry_opt_in", ConfigType::Flag, 1, 0, true, 1},
    ConfigKeyInfo{ConfigKey::QuotaSetupCompleted, "quota_setup_completed", ConfigType::Flag, 0, 0},
    ConfigKeyInfo{ConfigKey::StartingUsedBytes, "starting_used_bytes", ConfigType::Count, 0, 0},
    // When the plan's starting usage was entered (Unix seconds): it stands for
    // that cycle's use up to then (cycle_count).
    ConfigKeyInfo{ConfigKey::StartingUsedAt, "starting_used_at", ConfigType::Count, {}, {}},
    ConfigKeyInfo{ConfigKey::BetaConsentAcknowledgedAt, "beta_consent_acknowledged_at", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::District, "district", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::Isp, "isp", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::City, "city", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::Country, "country", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::CountryCode, "country_code", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::UserId, "user_id", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::TrustToken, "trust_token", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::AutostartInitialized, "autostart_initialized", ConfigType::Flag, 0, 0},
    ConfigKeyInfo{ConfigKey::MeteredConnectionEnabled, "metered_connection_enabled", ConfigType::Flag, 0, 0},
    ConfigKeyInfo{ConfigKey::MeteredModeOriginalState, "metered_mode_original_state", ConfigType::Object, {}, {}},
    ConfigKeyInfo{ConfigKey::ActiveOptimizerPreset, "active_optimizer_preset", ConfigType::Text, {}, {}},
    ConfigKeyInfo{ConfigKey::OptimizerChangedSettings, "optimizer_changed_settings", ConfigType::TextList, {}, {}},
};

constexpr const ConfigKeyInfo& config_key(ConfigKey key) { return kConfigKeys[static_cast<std::size_t>(key)]; }
inline constexpr std::size_t kServiceRecordKeys = 6;

// config.json read and parsed.
struct ConfigSettings {
  enum class State {
    Missing,    // no file: every key takes its value for an absent key
    Refused,    // a link, a FIFO, a huge file, an unreadable one
    Empty,      // nothing but white space: most often a writer midway
    Broken,     // not UTF-8, a byte-order mark, not JSON, text after it, nested too deep
    NotObject,  // JSON, but not an object
    Read,       // an object
  };
  State state = State::Missing;
  // The file's object when it reads; else empty, or an object a caller
  // remembers from an earlier read (then `remembered` is set).
  nlohmann::json doc = nlohmann::json::object();
  bool remembered = false;
  // The parsed value when it is JSON but not an object.
  nlohmann::json value;
  // Why the file cannot be used, for a log line or a message:
  // "/var/lib/brolt/config.json is not valid JSON".
  std::string why;
  // Top-level keys written more than once (the last one is in `doc`).
  std::set<std::string> repeated;
  FileStamp stamp;

  bool usable() const { return state == State::Read; }
  bool exists() const { return state != State::Missing; }

  // The value as written; null when the key is absent.
  const nlohmann::json* find(ConfigKey key) const;
  // The key's value when present with the table's type; else none.
  std::optional<bool> flag(ConfigKey key) const;
  std::optional<std::uint64_t> count(ConfigKey key) const;
  std::optional<std::string> text(ConfigKey key) const;
  // A count that is a Unix time (it fits signed 64 bits); else none.
  std::optional<std::int64_t> unix_time(ConfigKey key) const;
  // The key's value, else the table's: its value for an absent key when the
  // file reads (or there is none), its unreadable value when the key holds
  // another type or the file cannot be used.
  bool flag_or_default(ConfigKey key) const;
  std::optional<std::uint64_t> count_or_default(ConfigKey key) const;
  // Consent to anonymous submissions: the user's flag; yes when the file or
  // the key is missing; no when either cannot be read. A remembered object
  // never gives consent.
  bool telemetry_opt_in() const;
};

// The file as it is now.
ConfigSettings read_config_settings();
// The same rules over a text (a file's content).
ConfigSettings config_settings_from_text(std::string_view text);

}  // namespace brolt
