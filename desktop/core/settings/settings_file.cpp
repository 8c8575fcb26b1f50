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
#include "common/text.h"

namespace brolt {

using nlohmann::json;

namespace {

// Serialises the desktop's read-modify-write cycles of config.json.
std::mutex& config_lock() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> read_config_text() {
  ConfigFileRead got = read_config_file();
  if (got.state != ConfigFileRead::State::Text || !valid_utf8(got.text)) return std::nullopt;
  return std::move(got.text);
}

std::optional<std::uint64_t> non_negative(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<bool> flag(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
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

std::optional<json> parse_config_text(std::string_view text) {
  // The parser would skip a byte-order mark; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return parse_json(text);
}

Config config_from_document(const json& doc) {
  Config c;
  if (!doc.is_object()) return c;
  c.quota_bytes = non_negative(doc, "quota_bytes").value_or(0);
  if (auto v = non_negative(doc, "reset_day")) c.reset_day = static_cast<std::uint32_t>(*v);
  c.telemetry_opt_in = flag(doc, "telemetry_opt_in").value_or(true);
  if (auto it = doc.find("broadband_mode"); it != doc.end() && it->is_string())
    c.broadband_mode = it->get<std::string>();
  c.quota_setup_completed = flag(doc, "quota_setup_completed").value_or(false);
  c.starting_used_bytes = non_negative(doc, "starting_used_bytes").value_or(0);
  if (auto v = non_negative(doc, "smart_reset_day")) c.smart_reset_day = static_cast<std::uint32_t>(*v);
  c.windows_update_delay_enabled = flag(doc, "windows_update_delay_enabled").value_or(true);
  if (c.broadband_mode == "unlimited") {
    c.quota_bytes = 0;
    c.quota_gb = 0;
  } else {
    c.quota_gb = in_gib(c.quota_bytes);
  }
  return c;
}

Config read_config() {
  auto text = read_config_text();
  if (!text) return Config{};
  auto doc = parse_config_text(*text);
  if (!doc) return Config{};
  return config_from_document(*doc);
}

json load_config_json() {
  auto text = read_config_text();
  if (!text) return json::object();
  auto doc = parse_config_text(*text);
  if (!doc) return json::object();
  return std::move(*doc);
}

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
  const fs::path path = config_path();
  ConfigFileRead got = read_config_file();
  if (got.state == ConfigFileRead::State::Missing) return {EditStart::Kind::Missing, json::object(), {}};
  if (got.state == ConfigFileRead::State::Refused) return {EditStart::Kind::Unusable, {}, std::move(got.text)};
  const std::string& text = got.text;
  if (!valid_utf8(text)) return {EditStart::Kind::Unusable, {}, fmt::format("{} is not UTF-8 text", path.string())};
  if (auto doc = parse_config_text(text)) return {EditStart::Kind::Parsed, std::move(*doc), {}};
  if (trim_ascii(text).empty()) return {EditStart::Kind::Blank, json::object(), {}};
  return {EditStart::Kind::Unusable, {}, fmt::format("{} is not valid JSON", path.string())};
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
  EditStart start = read_edit_start();
  const MonoTime give_up = clock.mono() + kConfigSettleTime;
  while ((start.kind == EditStart::Kind::Unusable || start.kind == EditStart::Kind::Blank) && clock.mono() < give_up) {
    clock.sleep(kConfigSettleStep);
    start = read_edit_start();
  }
  if (start.kind == EditStart::Kind::Unusable)
    return fail(fmt::format("Settings were not saved: {}; it was left as it is.", start.reason));
  // An empty file holds nothing to lose.
  json doc = std::move(start.doc);
  const bool parsed = start.kind == EditStart::Kind::Parsed;
  if (!edit.change(doc, parsed)) return {};

  std::string out = edit.form == ConfigForm::Compact ? doc.dump(-1, ' ', false, json::error_handler_t::replace)
                                                     : doc.dump(2, ' ', false, json::error_handler_t::replace);
  const fs::path path = config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows at the open

  // Keep the rights of the file being replaced.
  auto written = write_atomically(path, out, AtomicWrite{.mode = 0644, .keep_existing_rights = true});
  if (written) return {};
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
