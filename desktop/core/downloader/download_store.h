// brolt.db: the downloader's statistics, its history of finished downloads
// and the user's download folder. Every operation opens its own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "desktop/core/downloader/downloader_records.h"

namespace brolt {

class DownloaderState;

// Creates the tables when missing and adds columns of later versions.
void create_download_store();

// Counters from the database (zeros on any trouble) plus the listener fields.
DownloaderStats read_downloader_stats(const DownloaderState& state);
std::vector<DownloadHistoryEntry> read_download_history();
void record_completed_download(const DownloadHistoryEntry& entry);

fs::path resolve_download_directory();
Status store_download_directory(const std::string& folder);
// Bytes the calling user may still write on the file system holding `path`.
std::optional<uint64_t> query_free_space(const fs::path& path);

// "12.34": bytes in units of 2^30 with two decimals.
std::string gigabytes_text(uint64_t bytes);

}  // namespace brolt
