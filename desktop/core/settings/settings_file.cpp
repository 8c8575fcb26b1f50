#include "desktop/core/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/byte_units.h"
#include "common/clock.h"
#include "common/config_file.h"
#include "common/files.h"
#include "common/json_util.h"
#include "common/paths.h"
#include "common/program_log.h"
#include "common/safe_folder.h"
#include "common/text.h"

namespace brolt {

using nlohmann::json;

namespace {

// Serialises the desktop's read-modify-write cycles of config.json.
std::mutex& config_lock() {
  static std::mutex mu;
  return mu;
}

// The last object read or written whole, for the path it came from (tests
// move the data folder).
struct Remembered {
  std::mutex mu;
  fs::path path;
  std::optional<json> doc;
};

Remembered& remembered() {
  static Remembered r;
  return r;
}

void remember_whole(const json& doc) {
  Remembered& r = remembered();
  std::lock_guard lock(r.mu);
  r.path = config_path();
  r.doc = doc;
}

std::optional<json> remembered_whole() {
  Remembered& r = remembered();
  std::lock_guard lock(r.mu);
  if (!r.doc || r.path != config_path()) return std::nullopt;
  return r.doc;
}

}  // namespace

std::string io_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

JsonText to_json(const Config& c) {
  JsonWriter w;
  w.begin_object()
      .field("quota_bytes", c.quota_bytes)
      .field("quota_gb", c.quota_gb)
      .field("reset_day", c.reset_day)
      .field("telemetry_opt_in", c.telemetry_opt_in)
      .field("broadband_mode", c.broadband_mode)
      .field("quota_setup_completed", c.quota_setup_completed)
      .field("starting_used_bytes", c.starting_used_bytes)
      .field("smart_reset_day", c.smart_reset_day)
      .field("windows_update_delay_enabled", c.windows_update_delay_enabled)
      .end_object();
  return w.take();
}

EnteredUsage entered_usage(const Config& c) { return {c.starting_used_bytes, c.starting_used_at}; }

CycleCount cycle_count_at(const Config& c, int64_t now_unix, const date::time_zone* zone) {
  const uint32_t day = cycle_day_for(c.broadband_mode, c.smart_reset_day, c.reset_day);
  return cycle_count(entered_usage(c), billing_cycle_bounds(now_unix, day, zone));
}

Config config_as_shown(Config c, int64_t now_unix, const date::time_zone* zone) {
  c.starting_used_bytes = cycle_count_at(c, now_unix, zone).added;
  return c;
}

ConfigSettings read_desktop_config() {
  ConfigSettings s = read_config_settings();
  if (s.usable()) {
    remember_whole(s.doc);
  } else if (s.exists()) {
    if (auto doc = remembered_whole()) {
      s.doc = std::move(*doc);
      s.remembered = true;
    }
  }
  return s;
}

Config config_from_settings(const ConfigSettings& s) {
  using enum ConfigKey;
  Config c;
  c.quota_bytes = s.count_or_default(QuotaBytes).value_or(0);
  c.reset_day = static_cast<std::uint32_t>(s.count_or_default(ResetDay).value_or(1));
  c.telemetry_opt_in = s.telemetry_opt_in();
  c.broadband_mode = s.text(BroadbandMode);
  c.quota_setup_completed = s.flag_or_default(QuotaSetupCompleted);
  c.starting_used_bytes = s.count_or_default(StartingUsedBytes).value_or(0);
  c.starting_used_at = s.unix_time(StartingUsedAt);
  if (auto v = s.count(SmartResetDay)) c.smart_reset_day = static_cast<std::uint32_t>(*v);
  c.windows_update_delay_enabled = s.flag_or_default(WindowsUpdateDelayEnabled);
  if (c.broadband_mode == "unlimited") {
    c.quota_bytes = 0;
    c.quota_gb = 0;
  } else {
    c.quota_gb = in_gib(c.quota_bytes);
  }
  return c;
}

Config config_from_document(const json& doc) {
  ConfigSettings s;
  s.state = ConfigSettings::State::Read;
  s.doc = doc.is_object() ? doc : json::object();
  return config_from_settings(s);
}

Config read_config() { return config_from_settings(read_desktop_config()); }

namespace {

std::atomic<Clock*> edit_clock{nullptr};

// What an edit finds at the path: no file, a document, text with nothing in it,
// or why what is there cannot be used.
struct EditStart {
  enum class Kind { Missing, Parsed, Blank, Unusable } kind;
  json doc;
  std::string reason;
};

EditStart read_edit_start() {
  ConfigSettings s = read_config_settings();
  using State = ConfigSettings::State;
  switch (s.state) {
    case State::Missing: return {EditStart::Kind::Missing, json::object(), {}};
    case State::Read: remember_whole(s.doc); return {EditStart::Kind::Parsed, std::move(s.doc), {}};
    // Whole JSON, only not ours: the writers decide what to do with it.
    case State::NotObject: return {EditStart::Kind::Parsed, std::move(s.value), {}};
    case State::Empty: return {EditStart::Kind::Blank, json::object(), {}};
    case State::Refused:
    case State::Broken: break;
  }
  return {EditStart::Kind::Unusable, {}, std::move(s.why)};
}

// The data folder is the service's to make (a program of another account
// than root makes nothing there, see open_safe_folder): an edit that finds
// it missing waits for the service to make it again, which it does at its
// start and at its next pass while it runs, and to open it to the group.
// The settings then go into the folder the service reads.
Status await_data_folder(Clock& clock, const fs::path& folder) {
  int err = 0;
  if (open_safe_folder(folder, /*make_missing=*/true, &err) || err != ENOENT) return {};
  const auto wait_secs = std::chrono::duration_cast<std::chrono::seconds>(kDataFolderWait).count();
  program_log(
      fmt::format("[Settings] The data folder {} is missing; the settings are saved once the Brolt service has "
                  "made it again (waiting up to {} s).",
                  folder.string(), wait_secs));
  const MonoTime give_up = clock.mono() + kDataFolderWait;
  for (;;) {
    auto there = open_safe_folder(folder);
    if (there && ::access(there->path().c_str(), W_OK | X_OK) == 0) return {};
    if (clock.mono() >= give_up) {
      if (there) return {};  // the write says why it cannot go there
      return fail(
          fmt::format("Settings were not saved: the data folder {} does not exist, and the Brolt service, "
                      "which makes it, did not make it within {} s.",
                      folder.string(), wait_secs));
    }
    clock.sleep(kConfigSettleStep);
  }
}

}  // namespace

void set_config_edit_clock(Clock* clock) { edit_clock = clock; }

Status edit_config_file(const ConfigEdit& edit) {
  std::lock_guard lock(config_lock());
  // Text that does not parse is most often a file being rewritten in place
  // (the user's editor, another tool): give that writer time to finish, and
  // never write over what it holds, or every other setting would be lost.
  Clock* set_clock = edit_clock.load();
  Clock& clock = set_clock ? *set_clock : real_clock();
  const fs::path path = config_path();
  if (auto there = await_data_folder(clock, path.parent_path()); !there) return there;
  EditStart start = read_edit_start();
  const MonoTime give_up = clock.mono() + kConfigSettleTime;
  while ((start.kind == EditStart::Kind::Unusable || start.kind == EditStart::Kind::Blank) && clock.mono() < give_up) {
    clock.sleep(kConfigSettleStep);
    start = read_edit_start();
  }
  if (start.kind == EditStart::Kind::Unusable)
    return fail(fmt::format("Settings were not saved: {}; it was left as it is.", start.reason));
  if (start.kind == EditStart::Kind::Blank) {
    // Still empty: a writer truncated it and has not written yet. Its
    // content is not known, so the edit goes on from the last settings read
    // whole; with none it would cost every other setting, so it is refused.
    auto last = remembered_whole();
    if (!last)
      return fail(fmt::format("Settings were not saved: {} is empty; it was left as it is.", config_path().string()));
    start = {EditStart::Kind::Parsed, std::move(*last), {}};
  }
  json doc = std::move(start.doc);
  const bool parsed = start.kind == EditStart::Kind::Parsed;
  if (!edit.change(doc, parsed)) return {};

  std::string out = edit.form == ConfigForm::Compact ? doc.dump(-1, ' ', false, json::error_handler_t::replace)
                                                     : doc.dump(2, ' ', false, json::error_handler_t::replace);

  // Keep the rights of the file being replaced.
  auto written = write_atomically(path, out, AtomicWrite{.mode = 0644, .keep_existing_rights = true});
  if (written) {
    if (doc.is_object()) remember_whole(doc);
    return {};
  }
  if (written.error().step == AtomicWriteError::Step::Create)
    return fail(edit.open_failure_prefix + io_error_text(written.error().code));
  return fail("Failed to write config: " + io_error_text(written.error().code));
}

Status edit_config(const std::function<void(json& object)>& change, std::string_view open_failure_prefix) {
  ConfigEdit edit;
  edit.open_failure_prefix = std::string(open_failure_prefix);
  edit.change = [&change](json& doc, bool) {
    if (!doc.is_object()) doc = json::object();
    change(doc);
    return true;
  };
  return edit_config_file(edit);
}

}  // namespace brolt
