// The public resolvers the optimizer names and sets, and the host its path-MTU
// probe pings. The resolver addresses are what the presets write into the
// system's DNS settings; the probe host is a setting so that tests stay on
// this machine.
#pragma once

#include <string>

namespace brolt {

struct ResolverAddresses {
  std::string cloudflare_primary = "1.1.1.1";
  std::string cloudflare_secondary = "1.0.0.1";
  std::string google_primary = "8.8.8.8";
  std::string google_secondary = "8.8.4.4";
  std::string quad9_primary = "9.9.9.9";
  std::string quad9_secondary = "149.112.112.112";
  // The first three numbers of AdGuard DNS's two resolvers, with the dots.
  std::string adguard_prefix_1 = "94.140.14.";
  std::string adguard_prefix_2 = "94.140.15.";
};

const ResolverAddresses& resolver_addresses();

// $BROLT_MTU_PROBE_ADDRESS, else the Cloudflare primary resolver.
std::string mtu_probe_address();

}  // namespace brolt
