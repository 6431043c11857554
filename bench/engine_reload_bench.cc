// A reload applied by the engine loop: 50 000 objects (1 000 hosts with 49
// services each), of which the new configuration changes the check of 1 000
// services and removes 20 hosts with their services (1 000 objects). Each
// iteration starts a fresh loop (not timed), hands it the reload and stops
// the clock once the loop takes its next input, which it does only after
// the reload's turn ended.
//   BM_Reload/sync      memory log, synchronous committer (every event appended in the turn)
//   BM_Reload/batched   memory log, batching committer (512, 2 ms)
// events is the number of events the reload appended.
//
// Measured (release, a shared 8-core VM at load 8 to 13, five runs of five
// iterations): sync 122 to 212 ms, batched 109 to 161 ms per reload turn,
// 1 001 events each (config_reloaded and 1 000 object_retired). Most of
// the turn copies object ids: the registry's id lists, the runner and
// check-kind maps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/context.h"
#include "clock/fake.h"
#include "commit/commit.h"
#include "config/config.h"
#include "engine/loop.h"
#include "engine/reload_message.h"
#include "engine/replay_seed.h"
#include "engine_bench_common.h"
#include "eventlog/log.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/objects.h"

namespace orvel {
namespace {

constexpr int kHosts = 1000;
constexpr int kServicesPerHost = 49;
constexpr int kRemovedHosts = 20;  // with their services: 1 000 objects
constexpr int kChanged = 1000;

class InstantRunner final : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", base::Time(),
                                 absl::ZeroDuration());
  }
};

using bench::NoObserver;

std::string HostName(int h) { return "host" + std::to_string(h); }
std::string ServiceName(int s) { return "svc" + std::to_string(s); }

struct Built {
  std::shared_ptr<const config::Config> config;
  engine::Assembly assembly;
};

// The configuration of hosts [first, kHosts); the first `changed` services
// (in host order) get a longer check interval.
Built Build(int first, int changed) {
  auto cfg = std::make_shared<config::Config>();
  const state::Check check =
      state::NewCheck(absl::Seconds(60), absl::Seconds(15), absl::Seconds(10), 3);
  const state::Check slower =
      state::NewCheck(absl::Seconds(120), absl::Seconds(15), absl::Seconds(10), 3);
  absl::flat_hash_map<state::ObjectID, state::Check> checks;
  auto runner = std::make_shared<InstantRunner>();
  engine::Assembly a;
  for (int h = first; h < kHosts; ++h) {
    cfg->hosts.push_back(state::NewHost(HostName(h), "", {}, check));
    checks.emplace(state::NewHostID(HostName(h)), check);
    a.runners.emplace(state::NewHostID(HostName(h)), runner);
    a.types.emplace(state::NewHostID(HostName(h)), "tcp");
    for (int s = 0; s < kServicesPerHost; ++s) {
      const state::Check& c = changed-- > 0 ? slower : check;
      cfg->services.push_back(state::NewService(HostName(h), ServiceName(s), c));
      const state::ObjectID id = state::NewServiceID(HostName(h), ServiceName(s));
      checks.emplace(id, c);
      a.runners.emplace(id, runner);
      a.types.emplace(id, "tcp");
    }
  }
  cfg->graph =
      std::make_shared<const graph::Graph>(graph::NewGraph(cfg->hosts, cfg->services).value());
  a.objects = std::make_shared<const state::Objects>(state::NewObjects(std::move(checks), {}));
  return {std::move(cfg), std::move(a)};
}

// The difference from the full configuration to the reloaded one.
config::Delta MakeDelta() {
  config::Delta d;
  int changed = kChanged;
  for (int h = 0; h < kHosts; ++h) {
    auto& hosts = h < kRemovedHosts ? d.removed : d.unchanged;
    hosts.push_back(state::NewHostID(HostName(h)));
    for (int s = 0; s < kServicesPerHost; ++s) {
      const state::ObjectID id = state::NewServiceID(HostName(h), ServiceName(s));
      if (h < kRemovedHosts) {
        d.removed.push_back(id);
      } else if (changed-- > 0) {
        d.changed.push_back(id);
      } else {
        d.unchanged.push_back(id);
      }
    }
  }
  for (auto* list : {&d.added, &d.removed, &d.changed, &d.unchanged})
    std::sort(list->begin(), list->end());
  return d;
}

void BM_Reload(benchmark::State& state, bool batched) {
  const Built before = Build(0, 0);
  const Built after = Build(kRemovedHosts, kChanged);
  const config::Delta delta = MakeDelta();
  NoObserver observer;
  size_t events = 0;
  for (auto _ : state) {
    auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1'772'359'200));
    auto log = eventlog::NewLog(eventlog::NewMemoryTransport());
    auto pool = exec::NewPool(4, 50).value();
    auto executor = engine::AdaptExecutor(exec::NewExecutor(*pool, before.assembly.runners, {}));
    std::shared_ptr<engine::Committer> committer;
    std::function<base::Status(const base::Context&)> commit_run;
    if (batched) {
      auto c = std::shared_ptr<commit::Batched<engine::Decision>>(
          commit::NewBatched<engine::Decision>(*log, observer, clk, 512, absl::Milliseconds(2)));
      committer = engine::AdaptCommitter(c);
      commit_run = [c](const base::Context& ctx) { return c->RunLoop(ctx); };
    } else {
      auto c = std::shared_ptr<commit::Sync<engine::Decision>>(
          commit::NewSync<engine::Decision>(*log, observer));
      committer = engine::AdaptCommitter(c);
      commit_run = [c](const base::Context& ctx) { return c->RunLoop(ctx); };
    }
    auto reach =
        std::make_shared<graph::Reachability>(graph::NewReachability(before.config->graph));
    base::Chan<engine::Reload> reloads;
    base::Chan<eventlog::Event> tail;
    auto loop = engine::NewLoop({.clk = clk,
                                 .sched = sched::NewHeap(),
                                 .timers = sched::NewTimerQueue(),
                                 .executor = executor,
                                 .objects = before.assembly.objects,
                                 .reach = reach,
                                 .commit = committer,
                                 .seed = engine::NewReplaySeed(),
                                 .reload = reloads,
                                 .check_types = before.assembly.types,
                                 .observer = std::shared_ptr<engine::LoopObserver>(
                                     &observer, [](engine::LoopObserver*) {})},
                                engine::WithTail(tail));
    auto [commit_ctx, stop_commit] = base::WithCancel(base::Context::Background());
    std::thread commit_thread([&, ctx = commit_ctx] { (void)commit_run(ctx); });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread loop_thread([&, ctx = ctx] {
      base::Status st = loop->Run(ctx);
      if (!st.ok()) fprintf(stderr, "loop: %s\n", st.ToString().c_str());
    });
    const base::Context bg = base::Context::Background();
    // The start's own turn is over once the loop takes an input.
    (void)tail.Send(bg, eventlog::Event{});
    engine::Reload reload{
        after.config,
        after.assembly,
        std::make_shared<graph::Reachability>(graph::NewReachability(after.config->graph)),
        delta,
        {}};
    const auto start = std::chrono::steady_clock::now();
    (void)reloads.Send(bg, std::move(reload));
    (void)tail.Send(bg, eventlog::Event{});
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    cancel();
    loop_thread.join();
    stop_commit();
    commit_thread.join();
    pool.reset();
    events = static_cast<size_t>(log->LastSeq(bg).value());
    (void)log->Close();
  }
  state.counters["events"] = static_cast<double>(events);
}

BENCHMARK_CAPTURE(BM_Reload, sync, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_Reload, batched, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
