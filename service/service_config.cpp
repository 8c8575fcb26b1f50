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
#include "common/files.h"
#include "common/json_util.h"
#include "common/paths.h"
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

// What the file should hold instead of `text`: its own object with only the
// broken record keys set to their defaults, or the default file.
std::string repaired_text(std::string_view text) {
  if (has_bom(text)) text.remove_prefix(3);
  if (!valid_utf8(text)) return default_service_config_text();
  auto parsed = parse_object(text);
  if (!parsed) return default_service_config_text();
  ojson& doc = parsed->doc;
  for (auto key : kKeys) {
    auto it = doc.find(std::string(key));
    if (it == doc.end()) continue;
    BroltConfig scratch;
    if (parsed->duplicated.contains(std::string(key)) || !apply_key(scratch, key, *it)) *it = default_value(key);
  }
  return doc.dump(2);
}

enum class ReadState { Missing, Unreadable, Text };

struct FileRead {
  ReadState state = ReadState::Missing;
  std::string text;
  // Which file was read: a replacement by the desktop changes these.
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  off_t size = -1;
};

int64_t mtime_ns(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

// True when the file at `path` is still the one `got` read (or still absent).
bool unchanged_since(const fs::path& path, const FileRead& got) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && got.state == ReadState::Missing;
  if (got.state == ReadState::Missing) return false;
  return st.st_ino == got.inode && mtime_ns(st) == got.mtime_ns && st.st_size == got.size;
}

FileRead read_config(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? ReadState::Missing : ReadState::Unreadable, {}};
  FileRead unreadable{ReadState::Unreadable, {}, st.st_ino, mtime_ns(st), st.st_size};
  // The folder is writable by desktop users: never read through a link.
  auto opened = open_shared_file(path, O_RDONLY);
  if (!opened) return unreadable;
  int fd = *opened;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return unreadable;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return unreadable;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {ReadState::Text, std::move(text), st.st_ino, mtime_ns(st), st.st_size};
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

BroltConfig load_service_config(const ConfigLoadEnv& env) {
  const fs::path path = config_path();
  FileRead got = read_config(path);
  if (got.state == ReadState::Text)
    if (auto cfg = parse_service_config(got.text)) return *cfg;

  // An empty or cut-off file may be a writer caught mid-write: look again.
  if (got.state != ReadState::Missing) {
    env.clock.sleep(kRereadPause);
    got = read_config(path);
    if (got.state == ReadState::Text)
      if (auto cfg = parse_service_config(got.text)) return *cfg;
  }

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string replacement = default_service_config_text();
  for (int round = 0;; round++) {
    replacement = got.state == ReadState::Text ? repaired_text(got.text) : default_service_config_text();
    // A desktop that saved meanwhile must not be overwritten by our repair
    // of the file it replaced.
    if (round < 2 && !unchanged_since(path, got)) {
      got = read_config(path);
      if (got.state == ReadState::Text)
        if (auto cfg = parse_service_config(got.text)) return *cfg;
      continue;
    }
    break;
  }
  if (got.state == ReadState::Text) {
    fs::path bak = path;
    bak += ".bak";
    (void)write_file_atomic(bak, got.text, 0660);
  }
  // The desktop's users edit it too, hence group-writable.
  auto st = got.state == ReadState::Missing ? write_file_new(path, replacement, 0664)
                                            : write_file_atomic(path, replacement, 0664);
  if (!st && got.state == ReadState::Missing) {
    // Someone else created it meanwhile: theirs wins when it reads.
    FileRead again = read_config(path);
    if (again.state == ReadState::Text)
      if (auto cfg = parse_service_config(again.text)) return *cfg;
  }
  if (env.grant_users_modify) env.grant_users_modify();
  auto cfg = parse_service_config(replacement);
  return cfg ? *cfg : default_service_config();
}

BroltConfig load_service_config() {
  return load_service_config(ConfigLoadEnv{real_clock(), [] { grant_data_dir_users_modify(); }});
}

}  // namespace brolt
