// The reachability probe over four loopback TLS targets at once. The
// reference is curl itself fetching the same four URLs in parallel: its
// time to the first byte is what our probe's latency stands for, and its
// whole run is what our four threads should cost.
#include <benchmark/benchmark.h>

#include <sstream>

#include "desktop/core/network/shield_probe.h"
#include "platform/process_runner.h"
#include "testing/servers/probe_target_server.h"
#include "testing/servers/test_certificate.h"
#include "tests/support/test_env.h"

namespace {

using namespace brolt;

struct Targets {
  test::TempDir dir;
  test::TestCertificate cert{dir / "ca.pem", "bench probe targets"};
  test::ProbeTargetServer a{cert, 200}, b{cert, 204}, c{cert, 503}, d{cert, 403};
  std::vector<ShieldProbeTarget> list = shield_probe_targets({a.host(), b.host(), c.host(), d.host()});
};

Targets& targets() {
  static Targets t;
  return t;
}

void ShieldProbeFourTargets(benchmark::State& state) {
  auto& t = targets();
  ShieldProbeOptions options{.timeout = std::chrono::seconds(5), .ca_file = t.cert.ca_file().string()};
  double latency_sum = 0;
  int64_t answers = 0;
  for (auto _ : state) {
    auto results = probe_shield_targets(t.list, options);
    for (const auto& r : results)
      if (r.latency_ms) latency_sum += double(*r.latency_ms), answers++;
  }
  state.counters["latency_ms"] = answers ? latency_sum / double(answers) : -1;
}

void CurlParallelReference(benchmark::State& state) {
  auto& t = targets();
  std::vector<std::string> args{"--parallel", "--parallel-immediate",   "-s", "--cacert", t.cert.ca_file().string(),
                                "-w",         "%{time_starttransfer}\n"};
  for (const auto& target : t.list) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(target.url);
  }
  double ttfb_sum = 0;
  int64_t answers = 0;
  for (auto _ : state) {
    auto out = system_process_runner().run(ProcessRequest{"curl", args});
    if (!out) {
      state.SkipWithError("curl did not start");
      return;
    }
    std::istringstream lines(out->out);
    for (double secs; lines >> secs;) ttfb_sum += secs * 1000, answers++;
  }
  state.counters["latency_ms"] = answers ? ttfb_sum / double(answers) : -1;
}

}  // namespace

BENCHMARK(ShieldProbeFourTargets)->Unit(benchmark::kMillisecond);
BENCHMARK(CurlParallelReference)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
