// The metrics layer's hot paths: a kept counter handle's Inc from one and
// from eight threads, WithLabelValues on an existing child, Observe, and
// reading and writing a registry of 10 000 series.
//
// Goals: Inc from 8 threads at most 25 ns, WithLabelValues at most 150 ns,
// writing 10 000 series at most 10 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text.h"

namespace {

namespace metrics = orvel::platform::metrics;

// The statics are shared by the run's threads. Thread 0 fills them before the loop, and the others
// must not touch them until inside it, because the library holds all threads at the loop's start
// until each has arrived.
void BM_CounterInc(benchmark::State& state) {
  static metrics::Counter* counter = nullptr;
  static std::shared_ptr<metrics::CounterVec> vec;
  if (state.thread_index() == 0) {
    vec = metrics::NewCounterVec({.name = "orvel_bench_total", .help = "B."}, {"zone"});
    counter = &vec->WithLabelValues("west");
  }
  for (auto _ : state) counter->Inc();
  // The loop's end is a barrier too, so the value holds every thread's increments. Only thread 0
  // reports it, since the library sums a user counter over threads and eight reports would show
  // eight times the total.
  if (state.thread_index() == 0) {
    state.counters["value"] = counter->Value();
  }
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();

void BM_CounterAddFraction(benchmark::State& state) {
  static std::shared_ptr<metrics::Counter> counter;
  if (state.thread_index() == 0) {
    counter = metrics::NewCounter({.name = "orvel_bench_total", .help = "B."});
  }
  for (auto _ : state) counter->Add(0.5);
}
BENCHMARK(BM_CounterAddFraction)->Threads(1)->Threads(8)->UseRealTime();

void BM_WithLabelValuesExisting(benchmark::State& state) {
  static std::shared_ptr<metrics::CounterVec> vec;
  if (state.thread_index() == 0) {
    vec = metrics::NewCounterVec({.name = "orvel_bench_total", .help = "B."}, {"sink", "outcome"});
    // The children are made ahead so that the timed lookups find one and never create it: threads
    // 0 to 7 ask for sink-37 to sink-44, all within the 100.
    for (int i = 0; i < 100; ++i) vec->WithLabelValues(absl::StrCat("sink-", i), "ok").Inc();
  }
  const std::string sink = absl::StrCat("sink-", 37 + state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(&vec->WithLabelValues(sink, "ok"));
}
BENCHMARK(BM_WithLabelValuesExisting)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistogramObserve(benchmark::State& state) {
  static std::shared_ptr<metrics::Histogram> h;
  if (state.thread_index() == 0) {
    h = metrics::NewHistogram(
        {.name = "orvel_bench_seconds",
         .help = "B.",
         .buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}});
  }
  double v = 0.001 * (state.thread_index() + 1);
  for (auto _ : state) {
    h->Observe(v);
    // The value grows by half each time to spread observations over the buckets. Thread 0 goes
    // from 0.001 up to about 25.3, past the last bound of 10, and then starts again at 0.001.
    v = v < 20 ? v * 1.5 : 0.001;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();

// 10 000 series: counters and gauges by zone and outcome, as the recorder's
// labelled families are, with help texts of the recorder's length.
std::shared_ptr<metrics::Registry> TenThousandSeries() {
  auto r = std::make_shared<metrics::Registry>();
  const std::string help = "Number of checks dispatched to a remote worker, by zone and outcome.";
  // Ten rounds of two families with 500 children each give the 10 000 series. The suffix _total
  // keeps the counter's name apart from the gauge's in the same round.
  for (int f = 0; f < 10; ++f) {
    auto counters = metrics::NewCounterVec(
        {.name = absl::StrCat("orvel_bench_", f, "_total"), .help = help}, {"zone", "outcome"});
    auto gauges = metrics::NewGaugeVec({.name = absl::StrCat("orvel_bench_", f), .help = help},
                                       {"zone", "outcome"});
    for (int s = 0; s < 500; ++s) {
      // 125 zones times 4 outcomes make 500 distinct pairs, so no child is hit twice: s = 499
      // gives zone-124 and o3.
      const std::string zone = absl::StrCat("zone-", s / 4), outcome = absl::StrCat("o", s % 4);
      // Odd s gives a fraction and even s a whole number, so the writer meets both kinds.
      counters->WithLabelValues(zone, outcome).Add(s * 1234.5);
      gauges->WithLabelValues(zone, outcome).Set(s * 0.001);
    }
    r->MustRegister(counters);
    r->MustRegister(gauges);
  }
  return r;
}

void BM_Gather10kSeries(benchmark::State& state) {
  auto r = TenThousandSeries();
  for (auto _ : state) benchmark::DoNotOptimize(r->Gather());
  // The rate is in series per second; the 10000 must follow any change to the loops in
  // TenThousandSeries.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Gather10kSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteText10kSeries(benchmark::State& state) {
  auto r = TenThousandSeries();
  // Gathered once before the loop, so that only the writing is timed.
  const std::vector<metrics::MetricFamily> families = *r->Gather();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so passes after the first hardly pay for growth.
    out.clear();
    metrics::WriteText(families, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteText10kSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatherAndWrite10kSeries(benchmark::State& state) {
  auto r = TenThousandSeries();
  for (auto _ : state) {
    // A new string each pass, so its growth is timed here along with the gathering.
    std::string out;
    metrics::WriteText(*r->Gather(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_GatherAndWrite10kSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
