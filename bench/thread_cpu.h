// CPU time of the benchmark's own threads, for the capture benchmarks.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/files.h"

namespace brolt::bench {

// CPU seconds of this process's threads other than the calling one: the
// capture's reader and whatever it calls (the scheduler's own nanoseconds).
inline double other_threads_cpu() {
  const pid_t self = ::gettid();
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (tid <= 0 || tid == self) continue;
    auto stat = read_file(fmt::format("/proc/self/task/{}/schedstat", tid));
    if (stat) total += static_cast<double>(std::strtoull(stat->c_str(), nullptr, 10)) / 1e9;
  }
  ::closedir(dir);
  return total;
}

}  // namespace brolt::bench
