// Runs the automated speed test's measurement once against a given service
// and prints its figures, the client's CPU time and peak memory as JSON.
// Usage: brolt-bench-speed-test URL
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "service/speed_test_run.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  brolt::SpeedTestOptions opts;
  opts.base_url = argv[1];
  opts.upload_diagnostics = [](std::string_view) {};
  auto sink = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  auto m = brolt::measure_speed_test(sink, opts);
  if (!m) return 1;

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  nlohmann::json out = {
      {"ping_ms", m->latency.ping_ms},
      {"jitter_ms", m->latency.jitter_ms},
      {"latency_samples", m->latency_samples},
      {"download_mbps", m->download_mbps},
      {"download_bytes", m->download_bytes},
      {"download_errors", m->download_errors},
      {"upload_mbps", m->upload_mbps},
      {"upload_mbps_whole_chunks", m->upload_mbps_whole_chunks},
      {"upload_bytes", m->upload_bytes},
      {"upload_errors", m->upload_errors},
      {"cpu_seconds", cpu},
      {"peak_rss_kib", ru.ru_maxrss},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
