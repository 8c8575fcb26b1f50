/*
 * Scans this process's mount table for the first cgroup2 mount that shows the root of its
 * hierarchy.
 */
#include "platform/linux/cgroup2.h"

#include <fstream>
#include <sstream>

namespace brolt {

std::optional<std::string> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Optional fields before the dash vary in number, so the type is read from after it.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string fstype;
    after >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, devno, root, mount_point;
    before >> id >> parent >> devno >> root >> mount_point;
    if (root == "/") return mount_point;
  }
  return std::nullopt;
}

}  // namespace brolt
