// The service's own CPU on a big usage.db: brolt-service runs in the console
// against the database bench_usage_queries made (16.1 M rows by default), with
// its real capture, timers and flushes, for some minutes; its CPU time comes
// from the kernel's accounting of the process. Needs root for the capture.
//
//   bench_service_cpu [minutes, default 10] [rows, default 16128000]
//   BROLT_BENCH_DIR as for bench_usage_queries
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "tests/support/child_process.h"

using namespace brolt;
using namespace std::chrono_literals;

namespace {

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  unsigned long long utime = 0, stime = 0;
  if (close == std::string::npos ||
      std::sscanf(stat->c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  const long long rows = argc > 2 ? std::atoll(argv[2]) : 16'128'000;
  const char* dir_env = std::getenv("BROLT_BENCH_DIR");
  const fs::path data = fs::path(dir_env ? dir_env : "/tmp/brolt-bench-scale") / fmt::format("rows-{}", rows);
  if (!fs::exists(data / "usage.db")) {
    std::fprintf(stderr, "%s/usage.db is missing: run bench_usage_queries %lld first\n", data.c_str(), rows);
    return 2;
  }
  std::error_code ec;
  fs::remove(data / "service.log", ec);

  test::ChildProcess service({BROLT_SERVICE_BIN, "standalone"}, {{"BROLT_DATA_DIR", data.string()}}, data);
  std::printf("brolt-service on %s (%lld rows), %d minutes\n", (data / "usage.db").c_str(), rows, minutes);
  std::printf("%8s %12s %12s\n", "minute", "CPU s", "% of a core");
  const auto t0 = std::chrono::steady_clock::now();
  double last = 0, after_first_minute = 0, worst = 0;
  for (int m = 1; m <= minutes; m++) {
    std::this_thread::sleep_until(t0 + std::chrono::minutes(m));
    double cpu = process_cpu(service.pid());
    double pct = (cpu - last) / 60.0 * 100;
    std::printf("%8d %12.2f %12.3f\n", m, cpu - last, pct);
    std::fflush(stdout);
    if (m == 1) after_first_minute = cpu;
    if (m > 1) worst = std::max(worst, pct);
    last = cpu;
  }
  const double total = process_cpu(service.pid());
  service.signal(SIGTERM);
  service.wait(120s);

  std::string log = read_file(data / "service.log").value_or("");
  std::printf("whole run: %.3f %% of a core; after the first minute: %.3f %% (worst minute %.3f %%)\n",
              total / (minutes * 60.0) * 100, (total - after_first_minute) / ((minutes - 1) * 60.0) * 100, worst);
  std::printf("log: %zu flushes, %zu outage lines, capture: %s\n", count(log, "process network usage records"),
              count(log, "[OUTAGE DETECTOR]"),
              log.find("Traffic capture mechanism: eBPF") != std::string::npos ? "eBPF" : "not eBPF");
  return 0;
}
