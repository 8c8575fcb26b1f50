// The cost of a data-usage profile: 2 means metered. The registry form keeps
// it as the profile's UserCost value; on Linux the profile is a NetworkManager
// connection and the cost is its metered flag.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/process_runner.h"
#include "platform/registry.h"

namespace brolt {

inline constexpr const char* kDusmProfilesKey = "SOFTWARE\\Microsoft\\DusmSvc\\Profiles";

class MeteredProfiles {
 public:
  virtual ~MeteredProfiles() = default;
  // Opens (creating when missing) the profile's settings; an error skips the policy.
  virtual Status open_profile(const std::string& profile_id) = 0;
  // The stored cost, or nothing when none is stored in a readable form.
  virtual std::optional<uint32_t> user_cost(const std::string& profile_id) = 0;
  virtual Status set_user_cost(const std::string& profile_id, uint32_t cost) = 0;
};

// HKLM\...\DusmSvc\Profiles\<id>\* UserCost (DWORD).
std::unique_ptr<MeteredProfiles> make_registry_metered_profiles(Registry& registry);

// NetworkManager through nmcli: the profile id (braces removed) is the
// connection's UUID; cost 2 sets connection.metered yes, 1 no, others unknown.
std::unique_ptr<MeteredProfiles> make_networkmanager_metered_profiles(ProcessRunner& runner);

// The system's connection profiles (NetworkManager on Linux).
std::unique_ptr<MeteredProfiles> make_system_metered_profiles(ProcessRunner& runner);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with hexadecimal digits, nothing else.
bool is_braced_guid(const std::string& text);

}  // namespace brolt
