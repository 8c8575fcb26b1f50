// Folders that only the program's own user may enter.
#pragma once

#include <filesystem>

namespace brolt {

// Creates `dir` (and missing parents) and leaves it mode 0700. False when it
// is not a real folder owned by this user or cannot be closed to others; a
// folder someone else made or linked is never trusted.
bool ensure_private_folder(const std::filesystem::path& dir);

}  // namespace brolt
