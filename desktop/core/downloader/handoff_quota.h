// POST /quota: the extension's quota data, forwarded to the hosted backend
// under this device's trust token.
#pragma once

#include <string>

#include "desktop/core/downloader/handoff_routes.h"

namespace brolt {

// The whole answer to the extension (401, 400, 200 or 502).
std::string forward_quota(const HandoffConfig& config, const std::string& body);

}  // namespace brolt
