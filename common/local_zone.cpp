#include "common/local_zone.h"

#include <cstring>
#include <system_error>

#include <date/tz.h>

#include "common/clock.h"
#include "common/paths.h"

namespace brolt {
namespace {

using std::chrono::seconds;

const date::time_zone* utc_zone() {
  static const date::time_zone* z = [] {
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) { return static_cast<const date::time_zone*>(nullptr); }
  }();
  return z;
}

// The zone a path into a zone folder names: what follows its last
// "zoneinfo/", the posix/ and right/ copies being the same zones.
const date::time_zone* zone_named_by(const std::string& path) {
  const auto at = path.rfind("zoneinfo/");
  if (at == std::string::npos) return nullptr;
  std::string name = path.substr(at + std::strlen("zoneinfo/"));
  for (const char* copy : {"posix/", "right/"})
    if (name.starts_with(copy)) name.erase(0, std::strlen(copy));
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) { return nullptr; }
}

}  // namespace

const date::time_zone* local_zone() {
  // Not cached: a zone changed while the programs run applies to their next
  // date, and a readlink costs microseconds.
  fs::path path = localtime_path();
  for (int hop = 0; hop < 8; ++hop) {
    if (const auto* zone = zone_named_by(path.string())) return zone;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) { return utc_zone(); }
}

LocalTime local_time_at(int64_t unix, const date::time_zone* zone) {
  if (!zone) return {unix, 0};
  auto info = zone->get_info(date::sys_seconds{seconds{unix}});
  return {unix, static_cast<int32_t>(info.offset.count())};
}

std::string format_local(const LocalTime& t, const char* format) {
  date::local_seconds ls{seconds{t.unix + t.utc_offset}};
  return date::format(format, ls);
}

std::string format_local(const LocalTime& t) { return format_local(t, "%Y-%m-%d %H:%M:%S"); }

LocalTime local_now(Clock& clock) { return local_time_at(clock.unix_secs(), local_zone()); }

}  // namespace brolt
