// The service's connections to usage.db share these.
#pragma once

namespace brolt {

// How long a statement waits for a lock another connection holds.
inline constexpr int kUsageDbBusyMs = 5000;

}  // namespace brolt
