/*
 * Takes the display name from PRETTY_NAME in the first os-release file with a non-empty one, or
 * "Linux" when neither has it.
 */
#include "platform/os_release.h"

#include <fstream>

namespace brolt {

std::string os_release_name() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string v = line.substr(12);
      // Strips quotes only as a matching pair.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  return "Linux";
}

}  // namespace brolt
