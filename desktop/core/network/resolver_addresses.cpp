/*
 * Builds the default resolver addresses once, on first use, and picks the MTU probe's host from
 * its setting or those defaults.
 */
#include "desktop/core/network/resolver_addresses.h"

#include "common/settings_table.h"

namespace brolt {

const ResolverAddresses& resolver_addresses() {
  static const ResolverAddresses addresses;
  return addresses;
}

std::string mtu_probe_address() {
  if (auto v = setting_value(Setting::MtuProbeAddress)) return *v;
  return resolver_addresses().cloudflare_primary;
}

}  // namespace brolt
