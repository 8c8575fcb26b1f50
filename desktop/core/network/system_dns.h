// The latency tab's DNS switch: the active adapter's DNS servers set to a
// resolver pair or back to automatic, and what it uses now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/core/network/network_records.h"
#include "desktop/core/network/network_tools.h"

namespace brolt {

// Sets `servers` (each an IP address; surrounding blanks are ignored) on the
// active adapter, or resets it to automatic when there are none, and flushes
// the resolver cache.
Status apply_dns_servers(NetworkTools& tools, const std::optional<std::vector<std::string>>& servers);

SystemDnsInfo read_system_dns_info(NetworkTools& tools);

}  // namespace brolt
