/*
 * Stores the optimizer's restore point as a JSON file, along with two related members of
 * config.json. Loading goes through a size-limited read, a UTF-8 check and the record parser, and
 * the stage that fails decides the error text, which the optional loader drops. Both config
 * members are written through set_config_member. The file and the members are stored apart, so
 * deleting the restore point does not clear the members; a caller that wants both gone has to do
 * both.
 */
#include "desktop/core/network/optimizer_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/billing_cycle.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/safe_folder.h"
#include "common/text.h"
#include "desktop/core/settings/settings_file.h"

namespace brolt {
namespace {

// Sets `key` of config.json (indented, as the desktop's other network
// settings) to `value`, or removes it; failures are silent. A file that
// cannot be used is left as it is by the edit itself.
void set_config_member(const char* key, const std::optional<nlohmann::json>& value) {
  ConfigEdit edit;
  edit.form = ConfigForm::Indented;
  // The lambda holds a reference to `value`, so it may only run while this function does.
  edit.change = [key, &value](nlohmann::json& doc, bool) {
    if (value) {
      // Setting a key on an array or a string would throw, so such a document is replaced by an
      // empty object first.
      if (!doc.is_object()) doc = nlohmann::json::object();
      doc[key] = *value;
    } else if (doc.is_object()) {
      doc.erase(key);
    }
    return true;
  };
  (void)edit_config_file(edit);
}

}  // namespace

bool optimizer_snapshot_exists() {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as an existing
  // restore point.
  return ::lstat(optimizer_snapshot_path().c_str(), &st) == 0;
}

Result<NetworkOptimizerSnapshot> load_optimizer_snapshot_file() {
  auto text = read_shared_file(optimizer_snapshot_path(), kSnapshotSizeLimit, std::nullopt, OtherNames::ReadShared);
  if (!text) {
    const int code = text.error().code;
    // These two codes are reported as read failures and every other code as a failure to open.
    const bool opened = code == EFBIG || code == EIO;
    return fail((opened ? "Failed to read snapshot: " : "Failed to open snapshot: ") + io_error_text(code));
  }
  // Checked before parsing, so bad bytes are reported as a read failure and not as a parse
  // failure.
  if (!valid_utf8(*text)) return fail("Failed to read snapshot: stream did not contain valid UTF-8");
  auto snapshot = parse_optimizer_snapshot(*text);
  if (!snapshot) return fail("Failed to parse snapshot: " + snapshot.error());
  return snapshot;
}

std::optional<NetworkOptimizerSnapshot> load_optimizer_snapshot() {
  auto s = load_optimizer_snapshot_file();
  if (!s) return std::nullopt;
  return std::move(*s);
}

Result<SnapshotWrite> write_optimizer_snapshot(const NetworkOptimizerSnapshot& snapshot) {
  const fs::path path = optimizer_snapshot_path();
  (void)open_safe_folder(path.parent_path(), /*make_missing=*/true);  // a failure shows at the write
  if (auto st = write_file_new(path, to_pretty_json(snapshot), 0644); !st) {
    // The file's presence, not the write's error, tells the two outcomes apart, so an error is
    // returned only when no restore point is found.
    if (optimizer_snapshot_exists()) return SnapshotWrite::AlreadyThere;
    return fail("Failed to write snapshot file: " + st.error());
  }
  return SnapshotWrite::Written;
}

void delete_optimizer_snapshot() {
  // With an error code remove does not throw, and a file that is already gone is no error.
  std::error_code ec;
  fs::remove(optimizer_snapshot_path(), ec);
}

std::optional<std::string> read_active_optimizer_preset() {
  return read_desktop_config().text(ConfigKey::ActiveOptimizerPreset);
}

void write_active_optimizer_preset(const std::optional<std::string>& preset) {
  set_config_member("active_optimizer_preset", preset ? std::optional<nlohmann::json>(*preset) : std::nullopt);
}

std::optional<std::vector<std::string>> read_optimizer_changed_settings() {
  const ConfigSettings config = read_desktop_config();
  const nlohmann::json* list = config.find(ConfigKey::OptimizerChangedSettings);
  // None means the list is unknown, whereas an empty array gives an empty list, meaning that no
  // setting was changed. Callers must keep the two apart.
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void write_optimizer_changed_settings(const std::optional<std::vector<std::string>>& settings) {
  std::optional<std::vector<std::string>> list = settings;
  if (list) {
    // unique drops only neighbouring repeats, so the sort must come first: "dns",
    // "tcp_autotuning", "dns" becomes "dns", "tcp_autotuning". An empty list is stored as an empty
    // array, not removed.
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  set_config_member("optimizer_changed_settings", list ? std::optional<nlohmann::json>(*list) : std::nullopt);
}

std::string local_rfc3339(WallTime t) {
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The cast rounds towards zero, which is upwards before 1970: half a second before the epoch
  // gives 0, and this step corrects it to -1.
  if (t < WallTime(std::chrono::seconds(unix))) unix--;
  LocalTime local = local_time_at(unix, local_zone());
  std::string stamp = format_local(local);  // "%Y-%m-%d %H:%M:%S"
  // Index 10 is the space after the ten characters of the date.
  stamp[10] = 'T';
  int32_t off = local.utc_offset;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number: -12600 gives
  // "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, off / 3600, (off / 60) % 60);
}

}  // namespace brolt
