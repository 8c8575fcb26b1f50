// The desktop's side of config.json: the typed settings record the pages see,
// the raw document, and the one edit cycle every desktop writer uses.
//
// Every desktop writer of config.json goes through edit_config() (or
// edit_config_file() for the indented writers): the read-change-write runs
// under one process-wide lock, and the new content replaces the file
// atomically (temporary file, fsync, rename), so the service never reads an
// empty or half-written file and overwrites it with its defaults. Members a
// writer does not know are kept; members are written in byte order of their
// names. A file that cannot be read or parsed is given a moment to become
// whole (another program may be writing it in place) and is otherwise left
// as it is: the edit fails rather than drop the settings the file holds. An
// empty file that stays empty is a writer that truncated it and has not
// written yet: the edit is applied to the last settings this program read
// whole, or, with none, fails as for a broken file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/billing_cycle.h"
#include "common/clock.h"
#include "common/config_file.h"
#include "common/json_writer.h"
#include "common/result.h"

namespace brolt {

struct Config {
  std::uint64_t quota_bytes = 0;
  double quota_gb = 0;
  std::uint32_t reset_day = 1;
  bool telemetry_opt_in = true;
  std::optional<std::string> broadband_mode;
  bool quota_setup_completed = false;
  std::uint64_t starting_used_bytes = 0;
  std::optional<std::uint32_t> smart_reset_day;
  bool windows_update_delay_enabled = true;
  // When `starting_used_bytes` was entered (Unix seconds); not in the record
  // the pages get.
  std::optional<std::int64_t> starting_used_at;
  bool operator==(const Config&) const = default;
};

JsonText to_json(const Config& c);

// The usage entered with the plan, for cycle_count().
EnteredUsage entered_usage(const Config& c);

// How the cycle holding `now_unix` (by these settings' cycle day) counts its
// usage: cycle_count over the entered usage.
CycleCount cycle_count_at(const Config& c, int64_t now_unix, const date::time_zone* zone);

// The record the pages get: the entered amount only while it counts in the
// cycle holding `now_unix` (else 0), so that a set-up dialog filled from it
// never saves an amount of a cycle that is over into the current one.
Config config_as_shown(Config c, int64_t now_unix, const date::time_zone* zone);

// config.json as the desktop reads it: the file's object when it reads;
// when it exists but cannot be used (a writer midway, a broken edit), the
// last object this program read or wrote whole, marked as remembered, so
// the settings shown do not vanish meanwhile. Consent is never taken from a
// remembered object (ConfigSettings::telemetry_opt_in).
ConfigSettings read_desktop_config();

// Never fails: a missing file, a missing key or one of another type gives
// the defaults, field by field; consent is off while the file exists but
// cannot be used.
Config read_config();
Config config_from_settings(const ConfigSettings& settings);
Config config_from_document(const nlohmann::json& doc);

enum class ConfigForm {
  Compact,   // no blanks; the settings commands and first launch
  Indented,  // two spaces, ": "; the delayer, metered and optimizer writers
};

struct ConfigEdit {
  // Gets the current document (an empty object when the file is missing or
  // holds only white space) and whether it parsed. Returns false to leave the
  // file untouched.
  std::function<bool(nlohmann::json& doc, bool parsed)> change;
  ConfigForm form = ConfigForm::Compact;
  // Prefix of the error when the file cannot be opened for writing.
  std::string open_failure_prefix = "Failed to save config: ";
};

// The general cycle. Errors: "Settings were not saved: <path> is not valid
// JSON; it was left as it is." (or "is empty", or the reason the file cannot
// be read) when it is still unusable after kConfigSettleTime, "Settings were
// not saved: the data folder <path> does not exist, …" when the service has
// not made it within kDataFolderWait,
// open_failure_prefix + the I/O error, or "Failed to write config: " + the
// I/O error.
Status edit_config_file(const ConfigEdit& edit);

// How long an edit waits for a file that cannot be used to become whole, and
// how often it looks again.
inline constexpr std::chrono::milliseconds kConfigSettleTime{1000};
inline constexpr std::chrono::milliseconds kConfigSettleStep{100};
// How long an edit waits for the service to make a missing data folder
// again (a pass of the service, or one held by a speed test).
inline constexpr std::chrono::milliseconds kDataFolderWait{20'000};
// The clock those waits run on; null (the default) is the real one. For tests.
void set_config_edit_clock(Clock* clock);

// The common cycle: a document that is not an object becomes {}, then
// `change` sets or removes members, then the compact form is written.
Status edit_config(const std::function<void(nlohmann::json& object)>& change, std::string_view open_failure_prefix);

// Text of an I/O error as the pages see it: "No such file or directory (os error 2)".
std::string io_error_text(int err);

}  // namespace brolt
