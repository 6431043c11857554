// Throughput and CPU cost of the check pool, submitted from one thread and
// read from another, as the engine loop does: no-op checks (the pool's own
// overhead alone), checks that wait 1, 5 or 10 ms (a probe waiting on the
// network) and real plugins (`check_dummy 0 ok` through the legacy runner),
// the last two at the process defaults of 4 per host and 50 in all, over
// more hosts than the global limit needs so that it binds.
//
// Each case reports checks_per_s and cpu_us, this process's user+sys CPU
// per check (getrusage), which moves far less with the machine's load than
// the rate; the plugin case adds child_us, the plugins' own. For the pool's
// instructions per no-op check:
//   valgrind --tool=callgrind bench_exec_pool --benchmark_filter=NoopChecks/50
//   --benchmark_min_time=0.01
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "exec/legacy_runner.h"
#include "exec/pool.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

constexpr const char* kCheckDummy = "/usr/lib/nagios/plugins/check_dummy";

class NoopRunner : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", base::Time(),
                                 absl::ZeroDuration());
  }
};

// Waits (asleep, not spinning) as a check waiting on a peer does.
class WaitRunner : public exec::Runner {
 public:
  explicit WaitRunner(absl::Duration d) : d_(d) {}
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    absl::SleepFor(d_);
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", base::Time(),
                                 absl::ZeroDuration());
  }

 private:
  const absl::Duration d_;
};

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct Cpu {
  double self_s = 0;
  double child_s = 0;
};

Cpu TakeCpu() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return Cpu{.self_s = Seconds(self.ru_utime) + Seconds(self.ru_stime),
             .child_s = Seconds(children.ru_utime) + Seconds(children.ru_stime)};
}

std::vector<state::ObjectID> Ids(int checks, int hosts) {
  std::vector<state::ObjectID> ids;
  ids.reserve(checks);
  for (int i = 0; i < checks; ++i) {
    ids.push_back(
        state::NewServiceID("host" + std::to_string(i % hosts), "svc" + std::to_string(i / hosts)));
  }
  return ids;
}

// Runs every id through a fresh pool per iteration and reports the counters
// above; skips the benchmark when a result is missing or not OK.
void RunChecks(benchmark::State& state, int global_limit, const std::vector<state::ObjectID>& ids,
               const std::shared_ptr<exec::Runner>& runner) {
  const base::Context ctx;
  const int checks = static_cast<int>(ids.size());
  const Cpu before = TakeCpu();
  const absl::Time began = absl::Now();
  for (auto _ : state) {
    auto pool = *exec::NewPool(4, global_limit);
    std::thread submitter([&] {
      for (const state::ObjectID& id : ids) pool->Submit(ctx, id, runner);
    });
    int received = 0;
    bool ok = true;
    while (received < checks) {
      auto r = pool->Results().Recv(ctx);
      if (!r.ok()) break;
      ok = ok && r->status == state::Status::kOk;
      ++received;
    }
    submitter.join();
    pool->Close();
    if (received != checks || !ok) {
      state.SkipWithError(received != checks ? "results missing" : "a check failed");
      return;
    }
  }
  const double took = absl::ToDoubleSeconds(absl::Now() - began);
  const Cpu after = TakeCpu();
  const double n = static_cast<double>(state.iterations()) * checks;
  state.SetItemsProcessed(state.iterations() * checks);
  state.counters["checks_per_s"] = n / took;
  state.counters["cpu_us"] = (after.self_s - before.self_s) * 1e6 / n;
  if (after.child_s > before.child_s) {
    state.counters["child_us"] = (after.child_s - before.child_s) * 1e6 / n;
  }
}

// 100 000 checks over 1 000 hosts, per-host limit 4, global limit the
// argument (50 is the process default).
void BM_PoolNoopChecks(benchmark::State& state) {
  static const std::vector<state::ObjectID> ids = Ids(100'000, 1'000);
  RunChecks(state, static_cast<int>(state.range(0)), ids, std::make_shared<NoopRunner>());
}
BENCHMARK(BM_PoolNoopChecks)->Arg(8)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2 000 checks over 100 hosts that each wait the argument in ms: at most 50
// at once, so the global limit sets the rate (50 per wait).
void BM_PoolWaitingChecks(benchmark::State& state) {
  static const std::vector<state::ObjectID> ids = Ids(2'000, 100);
  RunChecks(state, 50, ids, std::make_shared<WaitRunner>(absl::Milliseconds(state.range(0))));
}
BENCHMARK(BM_PoolWaitingChecks)
    ->Arg(1)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1 000 runs of check_dummy over 100 hosts through the legacy runner.
void BM_PoolPluginChecks(benchmark::State& state) {
  if (access(kCheckDummy, X_OK) != 0) {
    state.SkipWithError("monitoring-plugins-basic is not installed");
    return;
  }
  static const std::vector<state::ObjectID> ids = Ids(1'000, 100);
  std::shared_ptr<exec::Runner> runner = exec::NewLegacyRunner(
      std::make_shared<clock::System>(), absl::Seconds(10), kCheckDummy, {"0", "ok"}, nullptr);
  RunChecks(state, 50, ids, runner);
}
BENCHMARK(BM_PoolPluginChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
