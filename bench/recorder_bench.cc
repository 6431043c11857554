// One observer call on the engine's hot path: ObserveCheckDuration with a
// check type, from one and from four threads at once (the loop, the
// executor's workers and the followers share one EngineMetrics). For contrast,
// ObserveForwarded finds its labelled child through the family each time.
//
// Goal: ObserveCheckDuration from 4 threads at most 100 ns per call.
#include <benchmark/benchmark.h>

#include <memory>

#include "absl/time/time.h"
#include "internal/metrics/engine_metrics.h"
#include "platform/metrics/registry.h"

namespace {

namespace metrics = orvel::metrics;
namespace pm = orvel::platform::metrics;

metrics::EngineMetrics& SharedMetrics() {
  static pm::Registry* registry = new pm::Registry();
  static std::shared_ptr<metrics::EngineMetrics> m = metrics::NewEngineMetrics(*registry);
  return *m;
}

void BM_ObserveCheckDuration(benchmark::State& state) {
  metrics::EngineMetrics& r = SharedMetrics();
  const absl::Duration took = absl::Milliseconds(42);
  for (auto _ : state) r.ObserveCheckDuration("tcp", took);
}
BENCHMARK(BM_ObserveCheckDuration)->Threads(1)->Threads(4)->UseRealTime();

void BM_ObserveForwarded(benchmark::State& state) {
  metrics::EngineMetrics& r = SharedMetrics();
  for (auto _ : state) r.ObserveForwarded("sent");
}
BENCHMARK(BM_ObserveForwarded)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
