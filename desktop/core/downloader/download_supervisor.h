// The thread that runs one download's transfer: starts a worker per planned
// range, publishes progress every tick, notices cancellation and the end,
// moves the finished file into place and records it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/paths.h"
#include "desktop/core/downloader/downloader_state.h"
#include "desktop/core/downloader/segment_worker.h"

namespace brolt {

struct SupervisorArgs {
  std::shared_ptr<DownloaderState> state;
  std::shared_ptr<TransferShared> shared;  // its fd is closed when the transfer ends
  std::string id;
  fs::path destination;
  fs::path partial;
  std::vector<DownloadSegment> plan;
};

void run_download_supervisor(const SupervisorArgs& args);

}  // namespace brolt
