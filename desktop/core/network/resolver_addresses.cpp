#include "desktop/core/network/resolver_addresses.h"

#include "common/paths.h"

namespace brolt {

const ResolverAddresses& resolver_addresses() {
  static const ResolverAddresses addresses;
  return addresses;
}

std::string mtu_probe_address() {
  if (auto v = env_text("BROLT_MTU_PROBE_ADDRESS"); v && !v->empty()) return *v;
  return resolver_addresses().cloudflare_primary;
}

}  // namespace brolt
