// Starting a download: one at a time, probed, admitted (folder, already on
// disk, room), pre-allocated under a partial name, then handed to a
// supervisor thread and its segment workers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"
#include "desktop/core/downloader/downloader_state.h"

namespace brolt {

struct DownloadRequest {
  std::string url;
  std::optional<std::string> filename;
  std::optional<uint64_t> connections;
  std::optional<UrlProbe> probe;
  std::optional<std::string> referrer;
  std::optional<std::string> target_dir;
};

// Takes the download slot: refuses while a download is active or the
// previous one's threads are still ending; otherwise publishes a new probing
// task and returns its id.
Result<std::string> claim_download_slot(DownloaderState& state, const DownloadRequest& req);

// The rest of a download whose slot `id` holds: probe, file set-up, start.
Result<DownloadTask> continue_download(const std::shared_ptr<DownloaderState>& state, const std::string& id,
                                       DownloadRequest req);

Result<DownloadTask> run_download(const std::shared_ptr<DownloaderState>& state, DownloadRequest req);

}  // namespace brolt
