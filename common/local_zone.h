// The machine's time zone and local times in it. Both programs take the zone
// from the same file, whatever TZ each was started with, so they agree on the
// billing cycle, on "today" and on the logs' time stamps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace date {
class time_zone;
}

namespace brolt {

class Clock;

// The zone localtime_path() names: read anew at every call, so a change of
// the machine's zone applies at once. A link (or chain of links) into a zone
// folder, as timedatectl makes /etc/localtime, or a zone's own file there;
// else a copy of a zone's file, found by its bytes in the zone folder (the
// name timezone_name_path() gives first, when its file matches); else UTC.
const date::time_zone* local_zone();

// glibc reads the machine's zone file at the first time conversion in the
// process, gmtime_r included (OpenSSL's certificate checks call it), and a
// FIFO there holds that thread for ever. Called first thing in main, before
// any thread: with TZ unset, libc takes the zone local_zone() finds from the
// zone folder instead (UTC when it refuses the file), and TZ stays unset.
void settle_libc_zone();

// Once for each reason local_zone() falls back to UTC: the log line naming
// the file ("[Time Zone] /etc/localtime is not a zone file; using UTC").
std::optional<std::string> take_local_zone_notice();

// An instant with the local UTC offset it had.
struct LocalTime {
  int64_t unix = 0;
  int32_t utc_offset = 0;  // seconds east of UTC
  bool operator==(const LocalTime&) const = default;
};

LocalTime local_time_at(int64_t unix, const date::time_zone* zone);
// "%Y-%m-%d %H:%M:%S" in that offset.
std::string format_local(const LocalTime& t);
// Any strftime-style format of date::format in that offset.
std::string format_local(const LocalTime& t, const char* format);

// The clock's now in the machine's zone.
LocalTime local_now(Clock& clock);

}  // namespace brolt
