/*
 * Checks the requested DNS servers before passing them to the network tools, and converts the
 * tools' current settings into the record shown to the user.
 */
#include "desktop/core/network/system_dns.h"

#include "common/text.h"

namespace brolt {

Status apply_dns_servers(NetworkTools& tools, const std::optional<std::vector<std::string>>& servers) {
  ActiveAdapter adapter = tools.active_adapter();
  if (!adapter.friendly_name) return fail("No active network adapter detected");
  // Entries come from the pages: only address literals may reach a command.
  std::vector<std::string> checked;
  // A missing list is treated like an empty one, and both reach set_dns_servers as no addresses.
  for (const auto& s : servers.value_or(std::vector<std::string>{})) {
    std::string t = trim_white_space(s);
    // One bad entry rejects the whole list before anything is changed.
    if (!is_ip_literal(t)) return fail("DNS configuration failed: not an IP address: " + s);
    checked.push_back(t);
  }
  return tools.set_dns_servers(*adapter.friendly_name, checked);
}

SystemDnsInfo read_system_dns_info(NetworkTools& tools) {
  DnsServerInfo d = tools.system_dns();
  return SystemDnsInfo{d.adapter_name, d.current_dns, d.is_dhcp};
}

}  // namespace brolt
