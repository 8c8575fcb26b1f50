// Runs the desktop's manual speed test measurement once against a given
// service and prints its figures, the estimator's inputs, the client's CPU
// time and peak memory as JSON.
// Usage: brolt-bench-manual-speed-test URL [FALLBACK_SINK_URL]
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/core/network/manual_speed_run.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s URL [FALLBACK_SINK_URL]\n", argv[0]);
    return 2;
  }
  brolt::ManualSpeedTestEnv env;
  env.base_url = argv[1];
  env.fallback_sink_url = argc == 3 ? argv[2] : env.base_url + "/";
  env.upload_diagnostics = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto m = brolt::measure_manual_speed_test(env);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().c_str());
    return 1;
  }
  const auto& t = env.tuning;
  double warmup = std::chrono::duration<double>(t.warmup).count();
  // The same bytes over the time they really took: download up to the stop
  // (without the join), upload from the warm-up line to the last completion.
  double download_timed =
      brolt::mbps(m->download_bytes_after_mark, m->download_secs_after_mark - m->download_join_secs);
  double upload_timed = brolt::mbps(m->upload_late_share_bytes, m->upload_secs - warmup);
  // The earlier estimator, for comparison: whole uploads that ended after the
  // warm-up line, however late, over the same fixed windows.
  double phase = std::chrono::duration<double>(t.upload_phase).count();
  double upload_whole_chunks =
      brolt::manual_upload_figure(m->upload_whole_late_bytes, m->upload_bytes, phase - warmup, phase);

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
      {"download_join_secs", m->download_join_secs},
      {"download_timed_mbps", download_timed},
      {"upload_mbps", m->upload_mbps},
      {"upload_bytes", m->upload_bytes},
      {"upload_errors", m->upload_failures},
      {"upload_secs", m->upload_secs},
      {"upload_timed_mbps", upload_timed},
      {"upload_whole_chunks_mbps", upload_whole_chunks},
      {"cpu_seconds", cpu},
      {"peak_rss_kib", ru.ru_maxrss},
  };
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
