// When the installed Windows release leaves support: looked up at most about
// once a week in the public end-of-life dates service's list and kept in
// system_info, so a failed lookup falls back to the last answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "platform/process_runner.h"
#include "platform/registry.h"

namespace brolt {

inline constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr int64_t kEolLookupInterval = 604800;  // seconds

// $BROLT_EOL_URL, else the public service's Windows list.
std::string eol_list_url();
// The host part of a URL ("endoflife.date"), as the log lines name it.
std::string url_host(std::string_view url);

struct WindowsCycle {
  std::string cycle;
  nlohmann::json eol;
  std::optional<std::string> latest;
};

struct LocalWindowsVersion {
  std::string display_version = "Unknown";
  std::string build = "Unknown";
  uint32_t ubr = 0;
  std::string edition = "Core";
  int major = 10;
};

// From the CurrentVersion key; the error when the key cannot be opened.
Result<LocalWindowsVersion> read_local_windows_version(Registry& registry);
// 11 when the build is a number of at least 22000, else 10.
int windows_major_version(std::string_view build);

// The list as the service gives it: an array of objects (or of
// [cycle, eol, latest] arrays); anything else is an error.
Result<std::vector<WindowsCycle>> parse_windows_cycles(std::string_view text);

// The entry of the local release: exact key, then the latest build, then
// the release prefix. None when nothing matches.
std::optional<size_t> match_windows_cycle(const std::vector<WindowsCycle>& cycles, const LocalWindowsVersion& local);

// The stored text of an end-of-life value: a string as is, a boolean as
// "true"/"false", anything else as compact JSON.
std::string eol_value_text(const nlohmann::json& eol);

// The curl command line of the lookup: time-limited, so a hung server cannot
// stop the service loop.
struct EolFetchLimits {
  int connect_timeout_secs = 10;
  int max_time_secs = 30;
  int max_answer_bytes = 8 << 20;
};
ProcessRequest eol_fetch_request(const std::string& url, const EolFetchLimits& limits = {});

struct EolCheckEnv {
  Registry& registry;
  ProcessRunner& runner;
  Clock& clock;
  std::string url = eol_list_url();
  EolFetchLimits limits = {};
};

// The installed release's end-of-support date, or none. Never fails: every
// problem is logged and the cached answer (if any) is used.
std::optional<std::chrono::sys_days> check_windows_eol(Db& db, const EolCheckEnv& env);

}  // namespace brolt
