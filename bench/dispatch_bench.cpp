// The command boundary's own cost: a page's 10-command refresh batch through
// the dispatcher (name match, argument reading, pool hand-off, answer) with
// bodies that do nothing, against calling the same bodies directly; plus the
// settings read behind get_brolt_config and the strict record reader against
// a plain DOM parse of the same text.
#include <benchmark/benchmark.h>

#include <future>
#include <latch>

#include "common/received_records.h"
#include "desktop/core/commands/command_bodies.h"
#include "desktop/core/commands/command_dispatcher.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

using nlohmann::json;

// Times the same ten name and argument pairs twice, once by calling bodies that answer null and
// once through the dispatcher, so the gap between the two item rates is what dispatching adds.
// Dispatched calls answer through a callback, so those loops block on a latch or a future before
// the next round. The settings read uses the real command bodies instead, and the last two
// benchmarks parse one shared text.
const std::vector<std::pair<std::string, json>>& refresh_batch() {
  // Built on the first call and then returned by reference, so later iterations don't pay for
  // constructing the JSON.
  static const std::vector<std::pair<std::string, json>> batch{
      {"get_network_usage_totals", json{{"timeframe", "cycle"}}},
      {"get_brolt_config", json::object()},
      {"get_latency_history", json{{"limit", 60}}},
      {"get_speed_test_history", json{{"limit", 20}}},
      {"get_daily_device_usage_rollup", json{{"daysBack", 30}}},
      {"get_service_status", json::object()},
      {"get_outage_detector_status", json::object()},
      {"get_connection_meta", json::object()},
      {"get_quota_and_pause_status", json::object()},
      {"get_windows_update_delayer_status", json::object()},
  };
  return batch;
}

std::shared_ptr<CommandRegistry> null_registry() {
  auto registry = std::make_shared<CommandRegistry>();
  for (const auto& def : command_table()) {
    registry->set_body(def.name, [](const CommandCall&) -> Result<JsonText> { return JsonText::null(); });
  }
  return registry;
}

void BM_DirectBodies(benchmark::State& state) {
  auto registry = null_registry();
  // One empty argument set serves all ten calls: the null bodies ignore it, which leaves argument
  // reading to the dispatched run.
  CommandArgs args;
  for (auto _ : state) {
    for (const auto& [name, a] : refresh_batch()) {
      CommandCall call{name, args, "main", nullptr};
      // The lookup is dereferenced directly, so each batch name must be in the command table. Its
      // cost is timed here too.
      benchmark::DoNotOptimize(registry->body(*find_command(name))(call));
    }
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_DirectBodies);

void BM_DispatchRefreshBatch(benchmark::State& state) {
  CommandDispatcher d(null_registry());
  for (auto _ : state) {
    // Must equal the batch size: with fewer entries the wait would never end.
    std::latch done(10);
    for (const auto& [name, a] : refresh_batch()) {
      d.dispatch({name, a, "main"}, [&done](CommandAnswer) { done.count_down(); });
    }
    // The callbacks hold the latch by reference, so it has to outlive the last answer.
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
// Wall time, because CPU time of the benchmark thread would leave out work done on pool threads.
BENCHMARK(BM_DispatchRefreshBatch)->UseRealTime();

void BM_GetBroltConfig(benchmark::State& state) {
  test::DataDirFixture data;
  test::write_text(config_path(),
                   R"({"broadband_mode":"capped","city":"Cairo","quota_bytes":150323855360,"reset_day":5,)"
                   R"("telemetry_opt_in":true,"windows_update_delay_enabled":true})");
  auto registry = std::make_shared<CommandRegistry>();
  install_core_command_bodies(*registry);
  CommandDispatcher d(registry);
  for (auto _ : state) {
    std::promise<CommandAnswer> p;
    // A promise can be set only once, hence a new one per iteration.
    d.dispatch({"get_brolt_config", json::object(), "main"}, [&p](CommandAnswer a) { p.set_value(std::move(a)); });
    benchmark::DoNotOptimize(p.get_future().get());
  }
}
BENCHMARK(BM_GetBroltConfig)->UseRealTime();

// The size, 4294967296, is 2^32, one more than 32 bits can hold.
const char* kHandoff =
    R"({"url":"https://example.com/file.iso","filename":"file.iso","target_dir":null,"connections":8,)"
    R"("known_size":4294967296,"referrer":"https://example.com/","extra":{"a":[1,2,{"b":null}]}})";

void BM_StrictHandoffReader(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_handoff_payload(kHandoff));
}
BENCHMARK(BM_StrictHandoffReader);

void BM_NlohmannParseReference(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(kHandoff));
}
BENCHMARK(BM_NlohmannParseReference);

}  // namespace
}  // namespace brolt

BENCHMARK_MAIN();
