// The machine's zone, read at every date computation: by a link's name, by a
// copied zone file found once and then kept, and the walk of the zone folder
// a changed copy costs.
#include <benchmark/benchmark.h>

#include <date/tz.h>

#include "common/local_zone.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

struct ZoneFiles {
  test::TempDir dir;
  test::EnvGuard env;
  ZoneFiles() {
    fs::create_symlink(test::zone_file("Asia/Tokyo"), dir / "link");
    for (const char* name : {"copy-a", "copy-b"})
      test::write_text(dir / name, test::read_text(test::zone_file("Asia/Tokyo")));
  }
  void use(const char* name) { env.set("BROLT_LOCALTIME_FILE", (dir / name).string()); }
};

void BM_LinkedZone(benchmark::State& state) {
  ZoneFiles f;
  f.use("link");
  for (auto _ : state) benchmark::DoNotOptimize(local_zone());
}
BENCHMARK(BM_LinkedZone);

void BM_CopiedZoneKept(benchmark::State& state) {
  ZoneFiles f;
  f.use("copy-a");
  if (local_zone()->name() != "Asia/Tokyo") state.SkipWithError("copy not recognised");
  for (auto _ : state) benchmark::DoNotOptimize(local_zone());
}
BENCHMARK(BM_CopiedZoneKept);

// Every call names another file, so every call reads it and walks the folder.
void BM_CopiedZoneWalk(benchmark::State& state) {
  ZoneFiles f;
  bool a = false;
  for (auto _ : state) {
    f.use((a = !a) ? "copy-a" : "copy-b");
    benchmark::DoNotOptimize(local_zone());
  }
}
BENCHMARK(BM_CopiedZoneWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brolt

BENCHMARK_MAIN();
