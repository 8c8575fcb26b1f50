// The downloader's page commands, apart from their registration.
#pragma once

#include <string>

#include "common/paths.h"
#include "common/result.h"

namespace brolt {

// What "show in folder" opens: the checks on the page's text, then the
// canonical path, its parent when it is gone, else the download folder.
Result<fs::path> resolve_reveal_path(const std::string& path);

// Reveals `path` through the installed revealer: a file selected in its
// folder, a folder opened. "Failed to launch explorer: ..." when that fails.
Status show_item_in_folder(const std::string& path);

// The folder object {"free_bytes":…,"path":…}.
std::string folder_object_json(const fs::path& folder);

}  // namespace brolt
