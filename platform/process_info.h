// What the system says about a running process, for naming traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brolt {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;
  // When the process started, in clock ticks since boot; nullopt when no
  // process has this id. Together with the id it names one process for good.
  virtual std::optional<uint64_t> start_time(uint32_t pid) = 0;
  // The full path of the process's program; nullopt when it cannot be had
  // (exited, kernel thread, no access).
  virtual std::optional<std::string> image_path(uint32_t pid) = 0;
};

ProcessInfo& system_process_info();

// The last component of a program path; the whole path when it has none.
std::string image_file_name(const std::string& path);

// The file name of the running program ("brolt-service.exe" when unknown).
std::string own_image_name();

}  // namespace brolt
