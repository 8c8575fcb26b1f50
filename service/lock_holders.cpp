/*
 * Scans the kernel's lock table for POSIX locks on one inode, optionally only those covering a
 * given byte, and collects their pids. A process with several matching locks appears once for
 * each.
 */
#include "service/lock_holders.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brolt {

std::optional<std::vector<std::string>> lock_holders(ino_t ino, std::optional<unsigned long> byte) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  std::vector<std::string> holders;
  const std::string inode = std::to_string(ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, mode, type, pid, where, start, stop;
    in >> id >> kind;
    if (kind == "->") continue;  // one waiting for the lock holds nothing
    in >> mode >> type >> pid >> where >> start >> stop;
    const auto last_colon = where.rfind(':');
    if (!in || kind != "POSIX" || last_colon == std::string::npos) continue;
    if (where.substr(last_colon + 1) != inode) continue;
    const unsigned long from = std::strtoul(start.c_str(), nullptr, 10);
    // Both ends are inclusive: a lock from 120 to 128 covers byte 128, one from 120 to 127 does
    // not.
    if (!byte || (from <= *byte && (stop == "EOF" || std::strtoul(stop.c_str(), nullptr, 10) >= *byte)))
      holders.push_back(pid);
  }
  return holders;
}

}  // namespace brolt
