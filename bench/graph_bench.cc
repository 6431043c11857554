// Marking a core host down and up again: 10 000 hosts below it (100
// switches with 99 hosts each), every host with 5 services, so each call
// walks every descendant and reports 60 000 objects (the core's own 5
// services included). One iteration is one call; calls alternate down, up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"

namespace {

namespace graph = orvel::graph;
namespace state = orvel::state;

constexpr int kSwitches = 100;
constexpr int kHostsPerSwitch = 99;
constexpr int kServicesPerHost = 5;

std::shared_ptr<const graph::Graph> CoreGraph() {
  std::vector<state::Host> hosts;
  hosts.push_back(state::NewHost("core", "", {}, {}));
  for (int s = 0; s < kSwitches; ++s) {
    const std::string sw = "switch-" + std::to_string(s);
    hosts.push_back(state::NewHost(sw, "", {"core"}, {}));
    for (int h = 0; h < kHostsPerSwitch; ++h) {
      hosts.push_back(state::NewHost(sw + "-host-" + std::to_string(h), "", {sw}, {}));
    }
  }
  std::vector<state::Service> services;
  for (const state::Host& h : hosts) {
    for (int s = 0; s < kServicesPerHost; ++s) {
      services.push_back(state::NewService(h.name, "service-" + std::to_string(s), {}));
    }
  }
  auto g = graph::NewGraph(hosts, services);
  if (!g.ok()) return nullptr;
  return std::make_shared<const graph::Graph>(std::move(g).value());
}

void BM_SetHostDownCore(benchmark::State& st) {
  std::shared_ptr<const graph::Graph> g = CoreGraph();
  if (g == nullptr) {
    st.SkipWithError("graph rejected");
    return;
  }
  graph::Reachability r = graph::NewReachability(g);
  bool down = true;
  size_t reported = 0;
  for (auto _ : st) {
    std::vector<state::ObjectID> changed = r.SetHostDown("core", down);
    reported = changed.size();
    benchmark::DoNotOptimize(changed);
    down = !down;
  }
  st.counters["changed"] = static_cast<double>(reported);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SetHostDownCore)->Unit(benchmark::kMillisecond);

}  // namespace
