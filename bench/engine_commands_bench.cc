// Operator commands in the engine loop over 50 000 objects (1 000 hosts
// with 49 services each; 10 services of every host carry tier=x), on the
// memory log with the batching committer (512, 2 ms) and a clock that
// stands still, so that no check comes due while a command is applied.
//   BM_DowntimeBySelector   one fixed downtime scheduled through a
//                           selector matching 10 000 services
//   BM_DeleteDowntimes      1 000 downtimes deleted, one command each
// The time is from handing over the first command until the loop takes the
// next one after the last.
//
// Measured (release, a shared 8-core VM, three runs each): at load 19.6
// BM_DowntimeBySelector 366 ms and BM_DeleteDowntimes 101 ms; at load 15.1
// 306 ms and 95 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/fake.h"
#include "command/command.h"
#include "commit/commit.h"
#include "engine/loop.h"
#include "engine/replay_seed.h"
#include "engine_bench_common.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "labels/index.h"
#include "labels/selector.h"
#include "labels/set.h"
#include "notify/downtime.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/objects.h"

namespace orvel {
namespace {

// Times how long a running engine loop takes to work through operator commands. Each iteration
// builds a Running, which wires log, committer, executor and loop over the same generated objects,
// starts a thread each for committer and loop, and returns once the loop has taken a first
// command. The benchmark then reads the real clock, sends its commands and closes with a marker
// command. Building and tearing down the Running stay outside the reported time. The sizes give 1
// 000 * (1 + 49) = 50 000 objects.
constexpr int kHosts = 1000;
constexpr int kServicesPerHost = 49;
// Must not exceed kServicesPerHost, or the objects counter, which multiplies this by kHosts, would
// claim more matches than there are services.
constexpr int kTaggedPerHost = 10;
// At most kHosts: downtime i sits on svc0 of host i, so a larger count would name hosts that are
// not configured.
constexpr int kDeletes = 1000;

const base::Time kT0 = base::Time::FromUnixSeconds(1'772'359'200);

// Holds no fields, so a single instance can stand behind every object, whichever pool thread calls
// it.
class OKRunner final : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", kT0, absl::Microseconds(5));
  }
};

using bench::NoObserver;

std::string Host(int h) { return "host" + std::to_string(h); }
std::string Service(int s) { return "svc" + std::to_string(s); }

// One loop over the memory log, running until Stop.
class Running {
 public:
  explicit Running(engine::ReplaySeed seed) {
    const state::Check check = state::NewCheck(absl::Hours(1), absl::Hours(1), absl::Seconds(5), 3);
    std::vector<state::Host> hosts;
    std::vector<state::Service> services;
    absl::flat_hash_map<state::ObjectID, state::Check> checks;
    absl::flat_hash_map<state::ObjectID, labels::Set> sets;
    exec::Runners runners;
    auto runner = std::make_shared<OKRunner>();
    const labels::Set tagged = labels::NewSet({{"tier", "x"}}).value();
    for (int h = 0; h < kHosts; ++h) {
      hosts.push_back(state::NewHost(Host(h), "", {}, check));
      checks.emplace(state::NewHostID(Host(h)), check);
      runners.emplace(state::NewHostID(Host(h)), runner);
      sets.emplace(state::NewHostID(Host(h)), labels::Set());
      for (int s = 0; s < kServicesPerHost; ++s) {
        const state::ObjectID id = state::NewServiceID(Host(h), Service(s));
        services.push_back(state::NewService(Host(h), Service(s), check));
        checks.emplace(id, check);
        runners.emplace(id, runner);
        // svc0 to svc9 get the label and svc10 to svc48 an empty set. Hosts have empty sets too,
        // so tier=x finds 10 services per host.
        sets.emplace(id, s < kTaggedPerHost ? tagged : labels::Set());
      }
    }
    auto graph = std::make_shared<const graph::Graph>(graph::NewGraph(hosts, services).value());
    pool_ = exec::NewPool(4, 50).value();
    auto executor = engine::AdaptExecutor(exec::NewExecutor(*pool_, runners, {}));
    auto c = std::shared_ptr<commit::Batched<engine::Decision>>(
        commit::NewBatched<engine::Decision>(*log_, *observer_, clk_, 512, absl::Milliseconds(2)));
    // The loop submits through an adapter around this same committer; the handle kept here lets
    // commit_thread_ run it.
    committer_ = c;
    loop_ = engine::NewLoop({
        .clk = clk_,
        .sched = sched::NewHeap(),
        .timers = sched::NewTimerQueue(),
        .executor = executor,
        .objects = std::make_shared<const state::Objects>(state::NewObjects(std::move(checks), {})),
        .reach = std::make_shared<graph::Reachability>(graph::NewReachability(graph)),
        .commit = engine::AdaptCommitter(c),
        .seed = std::move(seed),
        .commands = commands_,
        .label_index =
            engine::NewLabelIndex(std::make_shared<const labels::Index>(labels::NewIndex(sets))),
        .topology = engine::NewTopology(graph),
        .observer = observer_,
    });
    // Each context is assigned before its thread starts, because the thread reads it through this.
    // There are two so that the loop can be stopped while the committer still runs.
    std::tie(commit_ctx_, stop_commit_) = base::WithCancel(base::Context::Background());
    commit_thread_ = std::thread([this] { (void)committer_->RunLoop(commit_ctx_); });
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    loop_thread_ = std::thread([this] { (void)loop_->Run(ctx_); });
    // Seeded once this first command is taken.
    Send(command::DeleteComment{"ready"});
  }
  // The loop is joined before the committer is told to stop, so it has a running committer until
  // its end. The log closes only when both threads are gone and neither can still use it.
  ~Running() {
    cancel_();
    loop_thread_.join();
    stop_commit_();
    commit_thread_.join();
    (void)log_->Close();
  }
  // Sends without a deadline and drops the outcome. The timings rely on it returning only when the
  // loop takes the command.
  void Send(command::Command c) { (void)commands_.Send(base::Context::Background(), std::move(c)); }

 private:
  // Members are destroyed in reverse order, so the loop and committer go before the pool, observer
  // and log they were built on; keep that order when adding one.
  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kT0);
  std::unique_ptr<eventlog::Log> log_ = eventlog::NewLog(eventlog::NewMemoryTransport());
  std::shared_ptr<NoObserver> observer_ = std::make_shared<NoObserver>();
  std::unique_ptr<exec::Pool> pool_;
  std::shared_ptr<commit::Batched<engine::Decision>> committer_;
  base::Chan<command::Request> commands_;
  std::unique_ptr<engine::Loop> loop_;
  base::Context commit_ctx_;
  base::Canceler stop_commit_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread commit_thread_;
  std::thread loop_thread_;
};

// Derived from kT0, so it must stay below it in this file. The window opens an hour after the fake
// clock's standing time, so it stays in the future throughout.
const base::Time kStart = kT0 + absl::Hours(1);
const base::Time kEnd = kT0 + absl::Hours(2);

void BM_DowntimeBySelector(benchmark::State& state) {
  const command::Target target =
      command::NewSelectorTarget(labels::NewSelector("tier=x").value(), command::Kind::kService);
  // A new loop each time: a second run on the same one would meet the downtimes scheduled by the
  // first.
  for (auto _ : state) {
    Running r(engine::NewReplaySeed());
    const absl::Time t0 = absl::Now();
    r.Send(command::ScheduleDowntime{target, kStart, kEnd, "bench", ""});
    // No comment has this id; the command is only a marker. The loop takes it after finishing the
    // one before, so its hand-over ends the measurement.
    r.Send(command::DeleteComment{"done"});
    state.SetIterationTime(absl::ToDoubleSeconds(absl::Now() - t0));
  }
  state.counters["objects"] = kTaggedPerHost * kHosts;
}
// Manual time reports only what SetIterationTime was given; the fixed count keeps the library from
// repeating the costly setup to fill its minimum time.
BENCHMARK(BM_DowntimeBySelector)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DeleteDowntimes(benchmark::State& state) {
  std::vector<std::string> ids;
  for (int i = 0; i < kDeletes; ++i) {
    // Made from the same object, start and end as the seeded events below, so that each delete
    // names a downtime the loop knows.
    ids.push_back(notify::NewDowntimeID(state::NewServiceID(Host(i), Service(0)), kStart, kEnd));
  }
  for (auto _ : state) {
    // Rebuilt for each iteration, since Running takes it by move.
    engine::ReplaySeed seed = engine::NewReplaySeed();
    for (int i = 0; i < kDeletes; ++i) {
      // Sequence numbers run from 1 to 1 000. The events go into the seed only, not the log, so
      // the downtimes exist before timing starts.
      seed.Fold(eventlog::NewEvent(
          static_cast<uint64_t>(i + 1), {0, "other"},
          eventlog::NewDowntimeScheduled(state::NewServiceID(Host(i), Service(0)), ids[i], "bench",
                                         "", kStart, kEnd, kT0)));
    }
    Running r(std::move(seed));
    const absl::Time t0 = absl::Now();
    for (const std::string& id : ids) r.Send(command::DeleteDowntime{id, "bench"});
    r.Send(command::DeleteComment{"done"});
    state.SetIterationTime(absl::ToDoubleSeconds(absl::Now() - t0));
  }
  state.counters["commands"] = kDeletes;
}
BENCHMARK(BM_DeleteDowntimes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel
