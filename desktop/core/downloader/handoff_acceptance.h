// POST /handoff: what becomes of a download the browser hands over. Every
// decision is answered at once; an accepted download starts after the
// answer is written.
#pragma once

#include <memory>
#include <string>

#include "desktop/core/downloader/downloader_state.h"
#include "desktop/core/downloader/handoff_routes.h"

namespace brolt {

HandoffReply accept_handoff(const std::string& body, const std::shared_ptr<DownloaderState>& state,
                            const HandoffConfig& config);

}  // namespace brolt
