// bench_eventhandler: the event-handler road in one process. Triggering
// "state_changed" events over 200 objects are read from a memory log by a
// follower into the consumer (4 shards, queues of 64), which runs a trivial
// handler per change and appends "handler_executed" to the same log.
// items_per_second is handler runs per second.
//   BM_HandlerTrue      10 000 runs of /bin/true without a shell
//   BM_ForkExecWait     the same program started and waited for by 4 threads
//                       directly: the ceiling the consumer is held against
//   BM_HandlerWASM      1 000 runs of a WASI command module that exits 0,
//                       read and compiled anew for every run
//
// Measured on 8 shared cores, where a shell loop of /bin/true took 30 ms a
// run: at load 24 to 28, BM_HandlerTrue 82.0 runs/s against BM_ForkExecWait
// 82.4 (99.5%), BM_HandlerWASM 1 488 runs/s; at load 15 to 21, 87.5 against
// 97.9 (89%), WASM 2 068 runs/s. The absolute figures say more about the
// machine than about the consumer.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "clock/clock.h"
#include "eventhandler/eventhandler.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"

extern char** environ;

namespace {

namespace base = orvel::base;
namespace config = orvel::config;
namespace eventhandler = orvel::eventhandler;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

constexpr int kObjects = 200;

class Counter final : public eventhandler::Observer {
 public:
  void ObserveEventHandlerBlocked() override {}
  void ObserveEventHandlerDisabled() override {}
  void ObserveEventHandlerFenced() override {}
  void ObserveEventHandlerRun(state::Status) override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

state::ObjectID Obj(int i) { return state::NewServiceID(absl::StrCat("h", i), "svc"); }

void RunRoad(benchmark::State& st, const config::Handler& handler, int changes) {
  for (auto _ : st) {
    st.PauseTiming();
    std::shared_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
    auto handlers = std::make_shared<eventhandler::HandlerMap>();
    for (int i = 0; i < kObjects; ++i) (*handlers)[Obj(i)] = {handler};
    std::vector<eventlog::Payload> batch;
    const state::State ok{.status = state::Status::kOk, .type = state::StateType::kHard};
    const state::State crit{
        .status = state::Status::kCritical, .type = state::StateType::kHard, .attempt = 1};
    for (int i = 0; i < changes; ++i) {
      const bool up = (i / kObjects) % 2 == 1;
      batch.push_back(eventlog::NewStateChanged(Obj(i % kObjects), up ? crit : ok, up ? ok : crit,
                                                base::Time(absl::Now())));
    }
    if (!log->Append(base::Context::Background(), {}, std::move(batch)).ok()) {
      st.SkipWithError("append");
      return;
    }
    auto counter = std::make_shared<Counter>();
    std::unique_ptr<eventhandler::Consumer> c =
        eventhandler::NewConsumer(std::make_shared<eventhandler::LogAppender>(*log),
                                  std::make_shared<orvel::clock::System>(), nullptr, {},
                                  {eventhandler::WithShards(4), eventhandler::WithObserver(counter),
                                   eventhandler::WithHandlers(handlers)});
    std::unique_ptr<eventlog::Follower> f = eventlog::NewFollower(
        *log, {.seq = 0, .follow = true, .types = eventhandler::FollowedTypes()}, *c);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    st.ResumeTiming();
    std::thread shards([&, ctx = ctx] { c->RunLoop(ctx).IgnoreError(); });
    std::thread follower([&, ctx = ctx] { f->RunLoop(ctx).IgnoreError(); });
    while (counter->runs.load() < changes) absl::SleepFor(absl::Milliseconds(1));
    st.PauseTiming();
    cancel();
    follower.join();
    shards.join();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * changes);
}

void BM_HandlerTrue(benchmark::State& st) {
  RunRoad(st, {"true", absl::Seconds(10), config::LegacyHandlerSpec{"/bin/true", {}}}, 10000);
}
BENCHMARK(BM_HandlerTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ForkExecWait(benchmark::State& st) {
  constexpr int kRuns = 10000;
  for (auto _ : st) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
        while (next.fetch_add(1) < kRuns) {
          pid_t pid;
          if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return;
          int status;
          waitpid(pid, &status, 0);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  st.SetItemsProcessed(st.iterations() * kRuns);
}
BENCHMARK(BM_ForkExecWait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_HandlerWASM(benchmark::State& st) {
  RunRoad(st,
          {"wasm", absl::Seconds(10),
           config::WASMHandlerSpec{absl::StrCat(ORVEL_WASM_TESTDATA, "/wasi_plugin_c.wasm"),
                                   {"exit", "0"}}},
          1000);
}
BENCHMARK(BM_HandlerWASM)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
