// The pages' log view: the last 500 lines of a 100 MB service.log. Ours
// reads backwards from the end; the references are reading the whole file
// and splitting it (what holding every line costs) and the system's
// `tail -n 500` (a child process each time).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/service_control/service_log_tail.h"
#include "platform/process_runner.h"
#include "tests/support/test_env.h"

namespace {

using namespace brolt;

const fs::path& big_log() {
  static test::TempDir dir;
  static const fs::path path = [] {
    fs::path p = dir / "service.log";
    std::ofstream out(p, std::ios::binary);
    std::string line;
    for (size_t written = 0, i = 0; written < (100u << 20); ++i) {
      line = "[2026-12-14 10:00:00] Flushed " + std::to_string(i % 97) +
             " usage rows for the interface; deltas pending: none, next pass in 1s\n";
      out << line;
      written += line.size();
    }
    return p;
  }();
  return path;
}

void ReverseTail(benchmark::State& state) {
  const auto& log = big_log();
  for (auto _ : state) {
    auto text = read_service_log_tail(log, 500);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(big_log())));
}

void WholeFileSplitReference(benchmark::State& state) {
  const auto& log = big_log();
  for (auto _ : state) {
    std::ifstream in(log, std::ios::binary);
    std::stringstream whole;
    whole << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(whole, line)) lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > 500 ? lines.size() - 500 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(big_log())));
}

void SystemTailReference(benchmark::State& state) {
  const auto& log = big_log();
  auto& runner = system_process_runner();
  for (auto _ : state) {
    auto out = runner.run(ProcessRequest{"tail", {"-n", "500", log.string()}});
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(ReverseTail)->Unit(benchmark::kMillisecond);
BENCHMARK(WholeFileSplitReference)->Unit(benchmark::kMillisecond);
BENCHMARK(SystemTailReference)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
