// The service's log: one time-stamped line per call in service.log, echoed to
// standard output with the time of day alone. Never fails towards the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brolt {

class Clock;

void append_service_log(std::string_view message);
// Gives the log a file of its own when it has other names, as the next
// line would, under the same lock as the writers.
void keep_service_log_name();

// The same operation as a callable, for code that takes a line sink.
std::function<void(std::string_view)> service_log_sink();

// Test seams: the clock for the stamps (nullptr restores the real one) and
// whether the console echo is written.
void set_service_log_clock(Clock* clock);
void set_service_log_echo(bool enabled);

// Past this size service.log is renamed to service.log.1 before the next line.
inline constexpr uint64_t kServiceLogRotateBytes = 10ull * 1024 * 1024;

}  // namespace brolt
