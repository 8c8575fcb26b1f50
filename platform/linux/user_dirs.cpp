/*
 * Finds the user's download folder by reading the XDG_DOWNLOAD_DIR line of user-dirs.dirs.
 */
#include "platform/user_dirs.h"

#include <fstream>
#include <string>

#include "common/paths.h"
#include "platform/autostart.h"

namespace brolt {

namespace fs = std::filesystem;

std::optional<fs::path> xdg_download_dir() {
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  std::ifstream in(xdg_config_home() / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    std::string v = line.substr(17);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // With HOME=/home/u, "$HOME/Downloads" becomes /home/u/Downloads. A result that is not
    // absolute is passed over and the search goes on.
    if (v.starts_with("$HOME")) v.replace(0, 5, *home);
    if (!v.empty() && v.front() == '/') return fs::path(v);
  }
  return std::nullopt;
}

}  // namespace brolt
