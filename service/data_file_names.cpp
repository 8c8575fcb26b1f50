#include "service/data_file_names.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>
#include <vector>

#include "common/paths.h"
#include "common/safe_folder.h"
#include "common/service_log.h"

namespace brolt {
namespace {

// The desktop takes over the old machine-wide downloader store up to this size.
constexpr std::size_t kMachineDownloaderDbMaxBytes = 64u << 20;

// The files and the most a copy of each takes. The log is its writers' to
// put right (keep_service_log_name): a line written meanwhile stays in it.
std::vector<std::pair<fs::path, std::size_t>> data_files() {
  std::vector<std::pair<fs::path, std::size_t>> files = {
      {config_path(), kSmallFileMaxBytes},
      {registry_store_path(), kSmallFileMaxBytes},
      {optimizer_snapshot_path(), kSmallFileMaxBytes},
      {machine_downloader_db_path(), kMachineDownloaderDbMaxBytes},
  };
  // Where a setting moves it out of the data folder, it is not the folder's.
  if (const fs::path id = device_id_path(); id.parent_path() == data_dir()) files.emplace_back(id, kSmallFileMaxBytes);
  return files;
}

}  // namespace

void DataFileNames::keep_right() {
  keep_service_log_name();
  auto folder = open_data_folder();
  if (!folder) return;  // the loop tells why elsewhere
  for (const auto& [path, max_bytes] : data_files()) {
    const std::string name = path.filename().string();
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_nlink <= 1) {
      left_.erase(name);
      continue;
    }
    const OwnNameOutcome own = give_own_name(path, max_bytes);
    if (own.kind == OwnNameOutcome::Kind::One) continue;
    if (own.kind == OwnNameOutcome::Kind::Given) {
      left_.erase(name);
      append_service_log(own_name_line(path, own));
      continue;
    }
    const FileStamp stamp = file_stamp(path);
    if (auto it = left_.find(name); it != left_.end() && it->second == stamp) continue;
    left_[name] = stamp;
    append_service_log(own_name_line(path, own));
  }
}

}  // namespace brolt
