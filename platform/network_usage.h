// The operating system's own accounting of the Internet connection's usage,
// per period and per application. Windows keeps it for the connection
// profile; Linux keeps no such history, so its backend answers that it has
// none and callers use the usage database instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace brolt {

struct ProfileUsage {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

// One attributed entry as the system reports it: an attribution id (often
// the full path of a program's image) and its bytes.
struct AttributedUsage {
  std::string attribution_id;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

class NetworkUsageSource {
 public:
  virtual ~NetworkUsageSource() = default;
  // Totals of the current Internet connection profile between two Unix
  // times, summed over the system's entries.
  virtual Result<ProfileUsage> profile_usage(int64_t from_unix, int64_t to_unix) = 0;
  // Per-application entries of the same profile, unmerged.
  virtual Result<std::vector<AttributedUsage>> attributed_usage(int64_t from_unix, int64_t to_unix) = 0;
};

// The system's source; on Linux every call fails, so the database figures hold.
std::unique_ptr<NetworkUsageSource> make_system_network_usage();

}  // namespace brolt
