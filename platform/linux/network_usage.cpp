#include "platform/network_usage.h"

namespace brolt {
namespace {

// Linux keeps no per-profile or per-application history of its own.
class NoNetworkUsage final : public NetworkUsageSource {
 public:
  Result<ProfileUsage> profile_usage(int64_t, int64_t) override {
    return fail("Failed to get connection profile: not available on this system");
  }
  Result<std::vector<AttributedUsage>> attributed_usage(int64_t, int64_t) override {
    return fail("Failed to get connection profile: not available on this system");
  }
};

}  // namespace

std::unique_ptr<NetworkUsageSource> make_system_network_usage() { return std::make_unique<NoNetworkUsage>(); }

}  // namespace brolt
