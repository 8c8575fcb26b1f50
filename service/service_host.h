// How the loop is hosted: under the service manager (systemd, Type=notify) or
// in a console for the daemon/standalone verbs. SIGTERM and SIGINT stand for
// the Stop and Shutdown controls in both.
#pragma once

#include <chrono>
#include <cstdint>

#include "service/shutdown_channel.h"

namespace brolt {

inline constexpr const char* kServiceName = "BroltNetworkService";

inline constexpr uint32_t kControlStop = 0x1;
inline constexpr uint32_t kControlInterrogate = 0x4;
inline constexpr uint32_t kControlShutdown = 0x5;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// How long, once the service is stopping, one call into SQLite may run on
// past the end the stop set it (stop_db_statements, and kFinalWritesTime
// for the last writes) before the process ends without it: whatever a file
// holds, a stop takes at most this more than its last writes, well inside
// the service manager's stop time-out.
inline constexpr std::chrono::seconds kOverdueCallBound{10};

// The control handler: Stop and Shutdown send on the channel; Interrogate is
// answered; everything else is not implemented.
uint32_t service_control_answer(uint32_t control, ShutdownChannel& channel);

// No verb: run as the system service. When the service manager did not start
// the program, says so on standard error and returns 1, as when the loop
// could not start.
int run_service_dispatcher();

// The daemon and standalone verbs; 1 when the loop could not start.
int run_console_loop();

}  // namespace brolt
