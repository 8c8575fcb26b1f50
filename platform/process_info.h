// What the system says about a running process, for naming traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.h"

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

// Ids of the processes whose name (as /proc/<pid>/comm gives it) is exactly
// `name`; `proc_root` is /proc outside tests.
std::vector<uint32_t> processes_named(std::string_view name, const fs::path& proc_root = "/proc");

// Ends a process at once (SIGKILL). False when it is gone or another
// account's, as the system's own tools would fail.
bool kill_process(uint32_t pid);

// The last component of a program path; the whole path when it has none.
std::string image_file_name(const std::string& path);

// The file name of the running program ("brolt-service.exe" when unknown).
std::string own_image_name();

}  // namespace brolt
