// Whether and where a download goes, decided the same way for the pages'
// downloads and the browser's hand-offs: the folder (a usable target folder
// becomes the download folder setting), a file already complete on disk,
// and room on the drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/paths.h"
#include "platform/disk_space.h"

namespace brolt {

// `target_dir` when it is (or can be made) a folder, stored as the download
// folder setting; else the configured download folder.
fs::path choose_download_folder(const std::optional<std::string>& target_dir);

// "Insufficient disk space in ...": the text of a download that does not fit.
std::string space_message(const fs::path& folder, uint64_t need, uint64_t free);

// The space message when `need` bytes do not fit in `folder`; nothing when
// they do or the free space cannot be read.
std::optional<std::string> room_shortfall(DiskSpace& disk, const fs::path& folder, uint64_t need);

struct Admission {
  enum class Verdict { Go, AlreadyComplete, NoRoom };
  Verdict verdict = Verdict::Go;
  fs::path destination;
  uint64_t on_disk = 0;  // AlreadyComplete: the length found there
  std::string message;   // NoRoom: the space message
};

// A file of `size` bytes named `name` in `folder`, needing `need` bytes of
// room: already there within 512 bytes (an empty file or size never counts),
// else refused when it does not fit, else to be fetched.
Admission admit_download(DiskSpace& disk, const fs::path& folder, const std::string& name, uint64_t size,
                         uint64_t need);

}  // namespace brolt
