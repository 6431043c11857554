// Throughput of the check pool: no-op checks over many hosts, submitted
// from one thread and read from another, as the engine loop does.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "exec/pool.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace exec = orvel::exec;
namespace state = orvel::state;

class NoopRunner : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", base::Time(),
                                 absl::ZeroDuration());
  }
};

// 100 000 checks over 1 000 hosts, per-host limit 4, global limit the
// argument (50 is the process default).
void BM_PoolNoopChecks(benchmark::State& state) {
  constexpr int kChecks = 100'000;
  constexpr int kHosts = 1'000;
  auto runner = std::make_shared<NoopRunner>();
  std::vector<state::ObjectID> ids;
  ids.reserve(kChecks);
  for (int i = 0; i < kChecks; ++i) {
    ids.push_back(state::NewServiceID("host" + std::to_string(i % kHosts),
                                      "svc" + std::to_string(i / kHosts)));
  }
  const base::Context ctx;
  for (auto _ : state) {
    auto pool = *exec::NewPool(4, static_cast<int>(state.range(0)));
    std::thread submitter([&] {
      for (const state::ObjectID& id : ids) pool->Submit(ctx, id, runner);
    });
    int received = 0;
    while (received < kChecks && pool->Results().Recv(ctx).ok()) ++received;
    submitter.join();
    pool->Close();
    if (received != kChecks) state.SkipWithError("results missing");
  }
  state.SetItemsProcessed(state.iterations() * kChecks);
}
BENCHMARK(BM_PoolNoopChecks)->Arg(8)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
