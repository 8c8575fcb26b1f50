/*
 * Decides where a download is written and whether it needs to be fetched at all.
 * choose_download_folder settles the folder first, then admit_download looks for a finished copy
 * there and only after that asks about free space, so a file already present is accepted even on a
 * full drive.
 */
#include "desktop/core/downloader/download_admission.h"

#include <fmt/format.h>

#include "desktop/core/downloader/download_store.h"

namespace brolt {

fs::path choose_download_folder(const std::optional<std::string>& target_dir) {
  if (!target_dir) return resolve_download_directory();
  // A relative folder would depend on the program's working directory.
  fs::path target(*target_dir);
  if (!target.is_absolute()) return resolve_download_directory();
  std::error_code ec;
  if (!fs::exists(target, ec)) fs::create_directories(target, ec);
  // Also catches a path that names an ordinary file and a folder that could not be created, since
  // the error code above is not examined.
  if (!fs::is_directory(target, ec)) return resolve_download_directory();
  (void)store_download_directory(*target_dir);
  return target;
}

std::string space_message(const fs::path& folder, uint64_t need, uint64_t free) {
  return fmt::format(
      "Insufficient disk space in {}: requires {} GB, but only {} GB is free. Free up space or select another "
      "download folder in Brolt.",
      folder.string(), gigabytes_text(need), gigabytes_text(free));
}

std::optional<std::string> room_shortfall(DiskSpace& disk, const fs::path& folder, uint64_t need) {
  auto free = disk.free_bytes(folder);
  // Unknown free space lets the download through, and a need exactly equal to the free space fits.
  if (!free || need <= *free) return std::nullopt;
  return space_message(folder, need, *free);
}

Admission admit_download(DiskSpace& disk, const fs::path& folder, const std::string& name, uint64_t size,
                         uint64_t need) {
  Admission a;
  a.destination = folder / name;
  std::error_code ec;
  if (size != 0 && !name.empty() && fs::is_regular_file(a.destination, ec)) {
    uint64_t have = fs::file_size(a.destination, ec);
    // The larger length is always the one subtracted from, because unsigned subtraction would
    // wrap. For a size of 10000, a file of 9488 bytes (512 short) counts as complete and one of
    // 9487 does not.
    if (!ec && have != 0 && (have > size ? have - size : size - have) <= 512) {
      a.verdict = Admission::Verdict::AlreadyComplete;
      a.on_disk = have;
      return a;
    }
  }
  if (auto message = room_shortfall(disk, folder, need)) {
    a.verdict = Admission::Verdict::NoRoom;
    a.message = *message;
  }
  return a;
}

}  // namespace brolt
