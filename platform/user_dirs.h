// The user's own folders as the desktop session names them.
#pragma once

#include <filesystem>
#include <optional>

namespace brolt {

// The folder XDG_DOWNLOAD_DIR names in user-dirs.dirs under the XDG config
// folder, with a leading $HOME expanded; none when HOME is unset or empty, or
// the file names no absolute folder.
std::optional<std::filesystem::path> xdg_download_dir();

}  // namespace brolt
